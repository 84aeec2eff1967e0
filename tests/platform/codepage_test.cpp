/*
 * Tests conversion between single-byte text and UTF-16, and between UTF-8 and UTF-16. The code
 * page tests check that the 256 bytes map to 256 distinct units and back, and that every other
 * unit becomes a question mark. The UTF-8 tests check decoding of well-formed input, replacement
 * of ill-formed input, encoding of surrogate pairs, and exhaustive round trips. Embedded zeros and
 * empty strings must pass through unchanged in every direction.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/codepage.h"

namespace {

// Every byte value from 0 to 255 appears once and in order, so index i of the converted string
// belongs to byte i.
std::string AllBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

std::u16string Units(std::initializer_list<char16_t> u) { return std::u16string(u); }

}  // namespace

TEST(CodePage, EveryByteSurvivesARoundTrip) {
  const std::string bytes = AllBytes();
  const std::u16string wide = AnsiToWide(bytes);
  ASSERT_EQ(wide.size(), 256u);
  EXPECT_EQ(WideToAnsi(wide), bytes);
  // A set of 256 distinct units shows that the mapping is one-to-one; if two bytes shared a unit,
  // WideToAnsi could not give both of them back.
  EXPECT_EQ(std::set<char16_t>(wide.begin(), wide.end()).size(), 256u) << "two bytes share a unit";
}

TEST(CodePage, KnownBytesMapBothWays) {
  struct Case {
    unsigned char byte;
    char16_t unit;
  };
  const Case cases[] = {
      {0x80, 0x20AC},  // euro sign
      {0x9F, 0x0178},  // Y with diaeresis
      {0x8A, 0x0160}, {0x8C, 0x0152}, {0x8E, 0x017D}, {0x9A, 0x0161}, {0x9E, 0x017E},
      {0x82, 0x201A}, {0x85, 0x2026}, {0x91, 0x2018}, {0x94, 0x201D}, {0x96, 0x2013},
      {0x99, 0x2122}, {0x88, 0x02C6}, {0x98, 0x02DC}, {0x83, 0x0192},
      // The five bytes the page leaves undefined keep their own value.
      {0x81, 0x0081}, {0x8D, 0x008D}, {0x8F, 0x008F}, {0x90, 0x0090}, {0x9D, 0x009D},
      {0x00, 0x0000}, {0x41, u'A'}, {0x7F, 0x007F}, {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF},
  };
  for (const Case& c : cases) {
    const std::string b(1, static_cast<char>(c.byte));
    EXPECT_EQ(AnsiToWide(b), std::u16string(1, c.unit)) << std::hex << int{c.byte};
    EXPECT_EQ(WideToAnsi(std::u16string(1, c.unit)), b) << std::hex << int{c.unit};
  }
}

TEST(CodePage, UnitsOutsideThePageBecomeQuestionMarks) {
  // U+0080 and U+009F are C1 units whose bytes the page gives to other characters.
  for (char16_t u : {char16_t{0x4E2D}, char16_t{0x0100}, char16_t{0x0080}, char16_t{0x009F}, char16_t{0x20AD},
                     char16_t{0xFFFD}, char16_t{0xFFFF}, char16_t{0xD800}, char16_t{0xDC00}}) {
    EXPECT_EQ(WideToAnsi(std::u16string(1, u)), "?") << std::hex << int{u};
  }
  EXPECT_EQ(WideToAnsi(u"a\u4E2Db"), "a?b");
}

TEST(CodePage, OnlyTheTablesUnitsHaveAByte) {
  const std::u16string table = AnsiToWide(AllBytes());
  const std::set<char16_t> mapped(table.begin(), table.end());
  // The counter is unsigned rather than char16_t because a char16_t would wrap from 0xFFFF to 0,
  // and the loop would never end.
  for (unsigned u = 0; u <= 0xFFFF; ++u) {
    const char16_t unit = static_cast<char16_t>(u);
    const std::string b = WideToAnsi(std::u16string(1, unit));
    // Every unit, mapped or not, must give exactly one byte, so a failed lookup is never dropped
    // or widened.
    ASSERT_EQ(b.size(), 1u);
    if (mapped.count(unit)) {
      ASSERT_EQ(AnsiToWide(b), std::u16string(1, unit)) << std::hex << u;
    } else {
      ASSERT_EQ(b, "?") << std::hex << u;
    }
  }
}

TEST(CodePage, EmbeddedZerosSurvive) {
  // The length argument keeps all four bytes; built from the literal alone, the string would stop
  // at the first zero. Byte 0x80 decodes to 0x20AC here, as in the table test.
  const std::string ansi("a\0\x80\0", 4);
  const std::u16string wide = AnsiToWide(ansi);
  EXPECT_EQ(wide, Units({u'a', 0, 0x20AC, 0}));
  EXPECT_EQ(WideToAnsi(wide), ansi);
  EXPECT_EQ(AnsiToWide(""), u"");
  EXPECT_EQ(WideToAnsi(u""), "");
}

TEST(Utf8, DecodesWellFormedInput) {
  struct Case {
    std::string utf8;
    std::u16string wide;
  };
  const Case cases[] = {
      {"", u""},
      {"A", u"A"},
      {std::string("a\0b", 3), Units({u'a', 0, u'b'})},
      {"\x7F", Units({0x7F})},
      {"\xC2\x80", Units({0x80})},
      {"\xC3\xA9", Units({0xE9})},
      {"\xDF\xBF", Units({0x7FF})},
      {"\xE0\xA0\x80", Units({0x800})},
      {"\xE2\x82\xAC", Units({0x20AC})},
      {"\xED\x9F\xBF", Units({0xD7FF})},
      {"\xEE\x80\x80", Units({0xE000})},
      {"\xEF\xBF\xBF", Units({0xFFFF})},
      {"\xF0\x90\x80\x80", Units({0xD800, 0xDC00})},
      {"\xF0\x9F\x98\x80", Units({0xD83D, 0xDE00})},
      {"\xF4\x8F\xBF\xBF", Units({0xDBFF, 0xDFFF})},
  };
  // PrintToString shows the input bytes escaped, so a failing case is readable.
  for (const Case& c : cases) EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << testing::PrintToString(c.utf8);
}

TEST(Utf8, IllFormedInputBecomesReplacementCharacters) {
  constexpr char16_t R = 0xFFFD;
  struct Case {
    std::string utf8;
    std::u16string wide;
  };
  // As these cases expect, a valid but truncated start gives one replacement, while each byte of
  // an overlong form, an encoded surrogate or an out-of-range sequence gives one apiece:
  // \xE0\x80\x80 gives three.
  const Case cases[] = {
      // Truncated sequences: the started part is one replacement.
      {"\xC3", Units({R})},
      {"\xE2\x82", Units({R})},
      {"\xF0\x9F\x98", Units({R})},
      {"\xF0\x9F\x98\x80\xF0", Units({0xD83D, 0xDE00, R})},
      // A sequence broken off by an ASCII byte keeps that byte.
      {"\xE2\x82" "A", Units({R, u'A'})},
      {"\xC3" "A\xC3\xA9", Units({R, u'A', 0xE9})},
      // Stray continuation bytes and bytes that never start a sequence.
      {"\x80", Units({R})},
      {"\xBF\x80", Units({R, R})},
      {"\xFF", Units({R})},
      {"\xF5\x80", Units({R, R})},
      // Overlong forms.
      {"\xC0\x80", Units({R, R})},
      {"\xC1\xBF", Units({R, R})},
      {"\xE0\x80\x80", Units({R, R, R})},
      {"\xF0\x80\x80\x80", Units({R, R, R, R})},
      // Encoded surrogates and code points beyond U+10FFFF.
      {"\xED\xA0\x80", Units({R, R, R})},
      {"\xED\xBF\xBF", Units({R, R, R})},
      {"\xF4\x90\x80\x80", Units({R, R, R, R})},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << testing::PrintToString(c.utf8);
}

TEST(Utf8, EveryCutThroughACharacterGivesOneReplacement) {
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::string whole;
  std::u16string decodedBefore;
  for (const std::string& piece : pieces) {
    // Only proper prefixes are tried (cut runs from 1 to size minus 1), so the one-byte piece adds
    // no case. For the second piece, cut 1 gives "a\xC3", which must decode to "a" followed by one
    // U+FFFD.
    for (std::size_t cut = 1; cut < piece.size(); ++cut) {
      const std::string input = whole + piece.substr(0, cut);
      EXPECT_EQ(Utf8ToWide(input), decodedBefore + u'\uFFFD') << testing::PrintToString(input);
    }
    whole += piece;
    // decodedBefore is rebuilt from the whole prefix, so each later case also checks that the
    // earlier complete pieces still decode the same.
    decodedBefore = Utf8ToWide(whole);
  }
  EXPECT_EQ(decodedBefore, Units({u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
}

TEST(Utf8, EncodesUnitsAndPairs) {
  struct Case {
    std::u16string wide;
    std::string utf8;
  };
  const Case cases[] = {
      {u"", ""},
      {Units({u'a', 0, u'b'}), std::string("a\0b", 3)},
      {Units({0x7F}), "\x7F"},
      {Units({0x80}), "\xC2\x80"},
      {Units({0x7FF}), "\xDF\xBF"},
      {Units({0x800}), "\xE0\xA0\x80"},
      {Units({0xFFFF}), "\xEF\xBF\xBF"},
      {Units({0xD800, 0xDC00}), "\xF0\x90\x80\x80"},
      {Units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
      {Units({0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF"},
      // Surrogates without their partner.
      {Units({0xD800}), "\xEF\xBF\xBD"},
      {Units({0xDC00}), "\xEF\xBF\xBD"},
      {Units({0xD800, u'A'}), "\xEF\xBF\xBD" "A"},
      {Units({0xDC00, 0xD800}), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {Units({0xD83D, 0xD83D, 0xDE00}), "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {Units({u'x', 0xD83D}), "x\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(WideToUtf8(c.wide), c.utf8) << testing::PrintToString(c.utf8);
}

TEST(Utf8, EveryNonSurrogateUnitRoundTrips) {
  for (unsigned u = 0; u <= 0xFFFF; ++u) {
    // Lone surrogates are skipped because WideToUtf8 turns them into U+FFFD, as the encoding test
    // expects, so they cannot come back unchanged.
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    const std::u16string w(1, static_cast<char16_t>(u));
    ASSERT_EQ(Utf8ToWide(WideToUtf8(w)), w) << std::hex << u;
  }
}

TEST(Utf8, EverySurrogatePairRoundTrips) {
  for (unsigned hi = 0xD800; hi <= 0xDBFF; ++hi) {
    // Each of the 1024 high units is paired with both ends of the low range, the units next to
    // those ends and one unit in the middle: 5120 pairs in all.
    for (unsigned lo : {0xDC00u, 0xDC01u, 0xDE00u, 0xDFFEu, 0xDFFFu}) {
      const std::u16string w = Units({static_cast<char16_t>(hi), static_cast<char16_t>(lo)});
      const std::string u8 = WideToUtf8(w);
      // Every pair stands for a code point above U+FFFF, which UTF-8 always writes in four bytes.
      ASSERT_EQ(u8.size(), 4u);
      ASSERT_EQ(Utf8ToWide(u8), w) << std::hex << hi << ' ' << lo;
    }
  }
}

TEST(Utf8, BstrHelperAcceptsNullAndEmbeddedZeros) {
  EXPECT_EQ(Utf8(nullptr), "");
  const char16_t units[] = {u'a', 0, 0x20AC};
  // SysAllocStringLen takes an explicit length, so the string keeps its zero and its third unit.
  // Utf8 must use that length rather than stop at the zero, which gives 'a', a zero byte and the
  // three bytes of U+20AC: five bytes in all.
  BSTR s = SysAllocStringLen(units, 3);
  EXPECT_EQ(Utf8(s), std::string("a\0\xE2\x82\xAC", 5));
  SysFreeString(s);
}
