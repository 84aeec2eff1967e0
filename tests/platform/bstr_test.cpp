/*
 * Tests the BSTR functions and the CComBSTR wrapper from platform/bstr.h. Each test allocates
 * through SysAllocString, SysAllocStringLen or SysAllocStringByteLen. It then checks the 32-bit
 * byte count stored in the four bytes before the returned pointer, the unit and byte lengths
 * reported, the content, and the zero bytes after it. StoredPrefix and ExpectTerminated read that
 * layout directly. Owned frees a string when its scope ends, so an ASSERT that returns early still
 * frees it. The CComBSTR tests cover null as the empty state, deep copies through Copy, moves,
 * Attach and Detach, and taking the address for an out parameter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <string>

#include "platform/bstr.h"

namespace {

// Reads the four bytes just before the string pointer as the stored length prefix. memcpy is used
// because that address is only known to be char16_t-aligned, not aligned for a uint32_t. For a
// 3-byte string the expected value is 3.
std::uint32_t StoredPrefix(BSTR s) {
  std::uint32_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(s) - 4, sizeof v);
  return v;
}

// The string must read as terminated both byte-wise and as char16_t units.
void ExpectTerminated(BSTR s, UINT bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  EXPECT_EQ(p[bytes], 0) << "byte after content, length " << bytes;
  EXPECT_EQ(p[bytes + 1], 0) << "second byte after content, length " << bytes;
  // For an odd count this is the unit after the partial last one. For example, bytes = 3 gives
  // index 2, which covers bytes 4 and 5. Together with the two checks above, that needs three zero
  // bytes past the content.
  EXPECT_EQ(s[(bytes + 1) / 2], u'\0') << "unit after the last (partial) unit, length " << bytes;
}

// Holds one BSTR and frees it in the destructor. Declaring the copy operations deleted also leaves
// it without move operations, so only this object can ever free the string.
struct Owned {
  BSTR s;
  explicit Owned(BSTR b) : s(b) {}
  ~Owned() { SysFreeString(s); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

}  // namespace

// The cases are a literal empty string, an empty view, a zero count with a real source and a zero
// count with a null source, in both unit and byte form. Each must give a real allocation with
// prefix 0, not null. This differs from a null pointer source, which gives null in the next test.
TEST(Bstr, EmptyStringsAreNonNullTerminatedAndZeroLength) {
  const char16_t abc[] = u"abc";
  BSTR cases[] = {SysAllocString(u""),         SysAllocString(std::u16string_view{}),
                  SysAllocStringLen(abc, 0),   SysAllocStringLen(nullptr, 0),
                  SysAllocStringByteLen("x", 0), SysAllocStringByteLen(nullptr, 0)};
  for (BSTR s : cases) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 0u);
    EXPECT_EQ(SysStringByteLen(s), 0u);
    EXPECT_EQ(StoredPrefix(s), 0u);
    ExpectTerminated(s, 0);
    SysFreeString(s);
  }
}

// Null stands for the empty string: both lengths are 0, and freeing it is allowed. A default
// CComBSTR holds null, and Copy or copy construction of it stays null instead of allocating an
// empty string.
TEST(Bstr, NullIsAnEmptyStringEverywhere) {
  EXPECT_EQ(SysAllocString(static_cast<const OLECHAR*>(nullptr)), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);
  CComBSTR b;
  EXPECT_EQ(b.Get(), nullptr);
  EXPECT_EQ(b.Length(), 0u);
  EXPECT_EQ(b.ByteLength(), 0u);
  EXPECT_TRUE(b.View().empty());
  EXPECT_EQ(b.Copy(), nullptr);
  CComBSTR c(b);
  EXPECT_EQ(c.Get(), nullptr);
}

TEST(Bstr, ByteLengthsOddAndEvenAreExactAndTerminated) {
  // Content of 0xFF bytes, so a missing terminator cannot hide behind the content.
  const std::string ff(8, '\xFF');
  struct Case {
    UINT bytes;
    UINT units;
  };
  // The unit count is the byte count rounded down: 1 byte gives 0 units, 3 gives 1, 5 gives 2. The
  // prefix still records the exact byte count.
  for (Case c : {Case{1, 0}, Case{2, 1}, Case{3, 1}, Case{4, 2}, Case{5, 2}, Case{8, 4}}) {
    Owned o(SysAllocStringByteLen(ff.data(), c.bytes));
    ASSERT_NE(o.s, nullptr);
    EXPECT_EQ(SysStringByteLen(o.s), c.bytes);
    EXPECT_EQ(StoredPrefix(o.s), c.bytes);
    EXPECT_EQ(SysStringLen(o.s), c.units);
    EXPECT_EQ(std::memcmp(o.s, ff.data(), c.bytes), 0);
    ExpectTerminated(o.s, c.bytes);
    // The result must be aligned for char16_t even though the content came from a char buffer.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(o.s) % alignof(char16_t), 0u);
  }
}

TEST(Bstr, EmbeddedZerosSurvive) {
  const char16_t units[] = {u'a', 0, u'b', 0, 0};
  // The length comes from the count, not from the first zero, so all 5 units (10 bytes) are kept,
  // including the zeros at 1, 3 and 4.
  Owned w(SysAllocStringLen(units, 5));
  ASSERT_NE(w.s, nullptr);
  EXPECT_EQ(SysStringLen(w.s), 5u);
  EXPECT_EQ(SysStringByteLen(w.s), 10u);
  EXPECT_EQ(std::u16string_view(w.s, 5), std::u16string_view(units, 5));
  ExpectTerminated(w.s, 10);

  const char bytes[] = {0, 'x', 0};
  Owned b(SysAllocStringByteLen(bytes, 3));
  ASSERT_NE(b.s, nullptr);
  EXPECT_EQ(SysStringByteLen(b.s), 3u);
  EXPECT_EQ(std::memcmp(b.s, bytes, 3), 0);

  // The u16string_view overload also takes its length from the view, 4 here, despite the zeros
  // inside it.
  Owned v(SysAllocString(std::u16string_view(units, 4)));
  ASSERT_NE(v.s, nullptr);
  EXPECT_EQ(SysStringLen(v.s), 4u);
}

TEST(Bstr, PointerFormStopsAtTheFirstZero) {
  const char16_t units[] = {u'h', u'i', 0, u'x', 0};
  // The pointer overload counts units up to the first zero, so "hi", zero, "x" gives length 2.
  Owned o(SysAllocString(units));
  ASSERT_NE(o.s, nullptr);
  EXPECT_EQ(SysStringLen(o.s), 2u);
  EXPECT_EQ(std::u16string_view(o.s, 2), u"hi");
}

TEST(Bstr, NullSourceGivesZeroFilledContent) {
  // With a null source and a nonzero count, the content is that many zero units, followed by the
  // terminator.
  Owned w(SysAllocStringLen(nullptr, 5));
  ASSERT_NE(w.s, nullptr);
  EXPECT_EQ(SysStringLen(w.s), 5u);
  EXPECT_EQ(std::u16string_view(w.s, 5), std::u16string_view(u"\0\0\0\0\0", 5));
  ExpectTerminated(w.s, 10);

  Owned b(SysAllocStringByteLen(nullptr, 3));
  ASSERT_NE(b.s, nullptr);
  EXPECT_EQ(SysStringByteLen(b.s), 3u);
  const unsigned char zeros[3] = {};
  EXPECT_EQ(std::memcmp(b.s, zeros, 3), 0);
  ExpectTerminated(b.s, 3);
}

TEST(Bstr, LengthBeyondThePrefixFailsWithoutAllocating) {
  // 2^31 units are 2^32 bytes, one more than the prefix can hold.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
  // Doubled, 0xFFFFFFFF units is 0x1FFFFFFFE bytes, which also does not fit the 32-bit prefix, so
  // this must return null as well.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
}

TEST(CComBstr, CopyKeepsOddByteLength) {
  const char bytes[] = {'a', 0, 'c'};
  // Three bytes is not a whole number of units. Copy must keep the byte length 3 rather than round
  // it to 1 or 2 units, and it must return a new allocation that the caller frees.
  CComBSTR b = CComBSTR::Attach(SysAllocStringByteLen(bytes, 3));
  BSTR copy = b.Copy();
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, b.Get());
  EXPECT_EQ(SysStringByteLen(copy), 3u);
  EXPECT_EQ(std::memcmp(copy, bytes, 3), 0);
  ExpectTerminated(copy, 3);
  SysFreeString(copy);

  CComBSTR c(b);  // the copy constructor goes through Copy as well
  EXPECT_EQ(c.ByteLength(), 3u);
  EXPECT_NE(c.Get(), b.Get());
}

TEST(CComBstr, CopyAndMoveOwnSeparately) {
  CComBSTR a(u"alpha");
  CComBSTR b(a);
  ASSERT_NE(b.Get(), nullptr);
  EXPECT_NE(b.Get(), a.Get());
  EXPECT_EQ(b.View(), u"alpha");

  BSTR raw = a.Get();
  CComBSTR m(std::move(a));
  EXPECT_EQ(m.Get(), raw);
  EXPECT_EQ(a.Get(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from is defined empty

  // b already holds its own copy of "alpha"; the assignment replaces it with a fresh copy of m's
  // string, so the two pointers still differ.
  b = m;  // copy-assign frees b's old string
  EXPECT_EQ(b.View(), u"alpha");
  EXPECT_NE(b.Get(), m.Get());
  b = CComBSTR(u"beta");  // move-assign frees b's old string
  EXPECT_EQ(b.View(), u"beta");
  CComBSTR& self = b;
  // Self-assignment through a reference must leave "beta" intact, so the old string cannot be
  // freed before the copy is taken.
  b = self;
  EXPECT_EQ(b.View(), u"beta");
}

TEST(CComBstr, AttachDetachTransferOwnership) {
  BSTR raw = SysAllocString(u"owned");
  CComBSTR b = CComBSTR::Attach(raw);
  EXPECT_EQ(b.Get(), raw);
  EXPECT_EQ(static_cast<BSTR>(b), raw);
  BSTR back = b.Detach();
  EXPECT_EQ(back, raw);
  EXPECT_EQ(b.Get(), nullptr);
  SysFreeString(back);  // ours again after Detach
}

TEST(CComBstr, AddressOfFreesThePreviousValueForAnOutParameter) {
  CComBSTR b(u"old");
  // Taking the address frees the held string and returns the address of the now-null member. A
  // callee can then store a new BSTR there, and the wrapper owns it.
  BSTR* out = &b;
  EXPECT_EQ(*out, nullptr);
  EXPECT_EQ(b.Get(), nullptr);
  *out = SysAllocString(u"new");  // as a callee filling an [out] parameter would
  EXPECT_EQ(b.View(), u"new");

  // Empty frees the string and sets the member to null, so calling it again on null is allowed.
  b.Empty();
  EXPECT_EQ(b.Get(), nullptr);
  b.Empty();  // twice is harmless
}

TEST(CComBstr, ViewCoversEmbeddedZeros) {
  const char16_t units[] = {u'x', 0, u'y'};
  // Length and View use the stored length, so the zero in the middle stays inside the view and the
  // length is 3.
  CComBSTR b(std::u16string_view(units, 3));
  EXPECT_EQ(b.Length(), 3u);
  EXPECT_EQ(b.View(), std::u16string_view(units, 3));
}
