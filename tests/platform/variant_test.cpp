/*
 * Checks the VARIANT helpers for VT_EMPTY and VT_BSTR. VariantInit empties a variant, VariantClear
 * frees its string and leaves it empty, and VariantCopy makes an independent copy after freeing
 * what the destination held. A type outside these two, or a null pointer, gets E_INVALIDARG and
 * leaves both variants as they were. Each test frees what it allocated, so a leak checker can
 * catch a helper that frees too little.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/variant.h"

namespace {

// Wraps a string without VariantInit. The variant then holds the string, so the test must clear it
// or copy over it.
VARIANT BstrVariant(BSTR s) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = s;
  return v;
}

constexpr VARTYPE kVtI4 = 3;  // a type this server never uses

}  // namespace

TEST(Variant, InitGivesEmptyWithNoString) {
  VARIANT v;
  // Filling with 0xAB first shows that VariantInit writes both the type and the pointer, rather
  // than finding them already zero.
  std::memset(&v, 0xAB, sizeof v);
  VariantInit(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(v.bstrVal, nullptr);
}

TEST(Variant, ClearFreesAStringAndLeavesEmpty) {
  VARIANT v = BstrVariant(SysAllocString(u"payload"));  // a leak checker catches a missing free
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(v.bstrVal, nullptr);
  EXPECT_EQ(VariantClear(&v), S_OK);  // clearing an empty variant is fine

  VARIANT nullString = BstrVariant(nullptr);
  EXPECT_EQ(VariantClear(&nullString), S_OK);
  EXPECT_EQ(nullString.vt, VT_EMPTY);
}

TEST(Variant, ClearRefusesUnknownTypesAndNull) {
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
  VARIANT v;
  v.vt = kVtI4;
  v.bstrVal = reinterpret_cast<BSTR>(0x1234);  // not ours to free
  EXPECT_EQ(VariantClear(&v), E_INVALIDARG);
  EXPECT_EQ(v.vt, kVtI4);
  EXPECT_EQ(v.bstrVal, reinterpret_cast<BSTR>(0x1234));
}

// Three bytes with a zero in the middle: a copy that counted characters or stopped at the zero
// would give a different byte length or different contents.
TEST(Variant, CopyIsDeepAndKeepsOddByteLength) {
  const char bytes[] = {'a', 0, 'b'};
  VARIANT src = BstrVariant(SysAllocStringByteLen(bytes, 3));
  VARIANT dst;
  VariantInit(&dst);
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_EQ(dst.vt, VT_BSTR);
  ASSERT_NE(dst.bstrVal, nullptr);
  EXPECT_NE(dst.bstrVal, src.bstrVal);
  EXPECT_EQ(SysStringByteLen(dst.bstrVal), 3u);
  EXPECT_EQ(std::memcmp(dst.bstrVal, bytes, 3), 0);
  EXPECT_EQ(VariantClear(&src), S_OK);  // the copy does not depend on the source
  EXPECT_EQ(std::memcmp(dst.bstrVal, bytes, 3), 0);
  EXPECT_EQ(VariantClear(&dst), S_OK);
}

TEST(Variant, CopyReplacesAndFreesWhatDestinationHeld) {
  VARIANT dst = BstrVariant(SysAllocString(u"old"));
  VARIANT src = BstrVariant(SysAllocString(u"new"));
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_EQ(std::u16string_view(dst.bstrVal, SysStringLen(dst.bstrVal)), u"new");

  VARIANT empty;
  VariantInit(&empty);
  ASSERT_EQ(VariantCopy(&dst, &empty), S_OK);
  EXPECT_EQ(dst.vt, VT_EMPTY);
  EXPECT_EQ(dst.bstrVal, nullptr);
  VariantClear(&src);
}

// A null BSTR is copied as a null BSTR and keeps the type VT_BSTR; it is not turned into VT_EMPTY.
TEST(Variant, CopyOfANullStringIsANullString) {
  VARIANT src = BstrVariant(nullptr);
  VARIANT dst = BstrVariant(SysAllocString(u"old"));
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_EQ(dst.vt, VT_BSTR);
  EXPECT_EQ(dst.bstrVal, nullptr);
}

// The pointer must stay the same, so the destination's string cannot be freed before the source
// has been read.
TEST(Variant, CopyOntoItselfChangesNothing) {
  VARIANT v = BstrVariant(SysAllocString(u"same"));
  BSTR before = v.bstrVal;
  ASSERT_EQ(VariantCopy(&v, &v), S_OK);
  EXPECT_EQ(v.bstrVal, before);
  EXPECT_EQ(std::u16string_view(v.bstrVal, SysStringLen(v.bstrVal)), u"same");
  VariantClear(&v);
}

TEST(Variant, CopyRefusesUnknownTypesLeavingDestinationAlone) {
  VARIANT other;
  other.vt = kVtI4;
  other.bstrVal = nullptr;

  VARIANT dst = BstrVariant(SysAllocString(u"kept"));
  BSTR kept = dst.bstrVal;
  EXPECT_EQ(VariantCopy(&dst, &other), E_INVALIDARG);
  EXPECT_EQ(dst.vt, VT_BSTR);
  EXPECT_EQ(dst.bstrVal, kept);

  VARIANT src = BstrVariant(SysAllocString(u"src"));
  EXPECT_EQ(VariantCopy(&other, &src), E_INVALIDARG);  // the copy made first must not leak
  EXPECT_EQ(other.vt, kVtI4);
  EXPECT_EQ(other.bstrVal, nullptr);

  EXPECT_EQ(VariantCopy(nullptr, &src), E_INVALIDARG);
  EXPECT_EQ(VariantCopy(&dst, nullptr), E_INVALIDARG);
  VariantClear(&src);
  VariantClear(&dst);
}
