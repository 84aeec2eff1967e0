/*
 * Tests converting GUIDs to and from braced, upper-case hex text, the rejection of malformed text,
 * and the values of well-known identifiers.
 */
#include <gtest/gtest.h>

#include "platform/guid.h"

TEST(Guid, RoundTripsThroughText) {
  const GUID g = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  std::string text = GuidToString(g);
  EXPECT_EQ(text, "{12345678-9ABC-DEF0-0123-456789ABCDEF}");
  GUID back{};
  ASSERT_TRUE(GuidFromString(text, &back));
  EXPECT_EQ(back, g);
  // Parsing also accepts the form without braces and with lower-case hex digits.
  ASSERT_TRUE(GuidFromString("12345678-9abc-def0-0123-456789abcdef", &back));
  EXPECT_EQ(back, g);
}

TEST(Guid, RejectsMalformedText) {
  GUID g{};
  // Each bad string has one fault: it is empty, has empty braces, is a digit short, has a non-hex
  // digit, uses a wrong separator or leaves a brace unclosed.
  for (const char* bad : {"", "{}", "{12345678-9ABC-DEF0-0123-456789ABCDE}", "12345678-9ABC-DEF0-0123-456789ABCDEG",
                          "12345678+9ABC-DEF0-0123-456789ABCDEF", "{12345678-9ABC-DEF0-0123-456789ABCDEF"}) {
    EXPECT_FALSE(GuidFromString(bad, &g)) << bad;
  }
}

TEST(Guid, WellKnownIdentifiersDiffer) {
  EXPECT_NE(IID_IUnknown, IID_IClassFactory);
  EXPECT_NE(IID_IUnknown, GUID_NULL);
  EXPECT_EQ(GuidToString(IID_IUnknown), "{00000000-0000-0000-C000-000000000046}");
}
