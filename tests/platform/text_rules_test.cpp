/*
 * Checks the UTF-16 text rules. UpperChar maps one unit to upper case inside a few fixed ranges
 * and returns every other unit unchanged, and UpperCase applies it unit by unit. CompareNoCase and
 * EqualNoCase compare through that upper-casing, while CompareLocale compares raw unit values. The
 * comparison loop runs every pair in both orders, so each result must be exactly the negation of
 * its mirror.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/text_rules.h"

// Not every unit inside the ranges changes: 0x00F7, 0x0130, 0x0138, 0x0149, 0x0178 and 0x03B0 stay
// as they are, and two units map to plain ASCII (0x0131 to 'I', 0x017F to 'S'). The pairs sit on
// both sides of each range edge, so a bound that is off by one fails here.
TEST(TextRules, UpperCharFollowsTheRuleAtItsEdges) {
  struct Case {
    char16_t in, out;
  };
  const Case cases[] = {
      // ASCII, with the neighbours of both letter ranges.
      {u'a', u'A'}, {u'z', u'Z'}, {u'A', u'A'}, {u'Z', u'Z'}, {u'`', u'`'}, {u'{', u'{'},
      {u'@', u'@'}, {u'[', u'['}, {u'0', u'0'}, {0x0000, 0x0000},
      // Latin-1.
      {0x00E0, 0x00C0}, {0x00E9, 0x00C9}, {0x00FE, 0x00DE}, {0x00F7, 0x00F7}, {0x00DF, 0x00DF},
      {0x00FF, 0x0178}, {0x00B5, 0x00B5}, {0x00C0, 0x00C0}, {0x00D7, 0x00D7}, {0x00DE, 0x00DE},
      {0x00AA, 0x00AA}, {0x00BA, 0x00BA},
      // Latin Extended-A: odd small letters, then even ones, with the exceptions between.
      {0x0100, 0x0100}, {0x0101, 0x0100}, {0x012F, 0x012E}, {0x0130, 0x0130}, {0x0131, u'I'},
      {0x0133, 0x0132}, {0x0137, 0x0136}, {0x0138, 0x0138}, {0x0139, 0x0139}, {0x013A, 0x0139},
      {0x0148, 0x0147}, {0x0149, 0x0149}, {0x014A, 0x014A}, {0x014B, 0x014A}, {0x0153, 0x0152},
      {0x0161, 0x0160}, {0x0177, 0x0176}, {0x0178, 0x0178}, {0x0179, 0x0179}, {0x017A, 0x0179},
      {0x017E, 0x017D}, {0x017F, u'S'}, {0x0180, 0x0180},
      // Greek.
      {0x03B1, 0x0391}, {0x03C9, 0x03A9}, {0x03C2, 0x03A3}, {0x03C3, 0x03A3}, {0x03CA, 0x03AA},
      {0x03CB, 0x03AB}, {0x03AC, 0x0386}, {0x03AD, 0x0388}, {0x03AF, 0x038A}, {0x03CC, 0x038C},
      {0x03CD, 0x038E}, {0x03CE, 0x038F}, {0x0390, 0x0390}, {0x03B0, 0x03B0}, {0x0391, 0x0391},
      {0x03A9, 0x03A9}, {0x03CF, 0x03CF}, {0x03AB, 0x03AB},
      // Cyrillic.
      {0x0430, 0x0410}, {0x044F, 0x042F}, {0x0450, 0x0400}, {0x0451, 0x0401}, {0x045F, 0x040F},
      {0x0410, 0x0410}, {0x042F, 0x042F}, {0x0400, 0x0400}, {0x0460, 0x0460}, {0x042F, 0x042F},
      // Beyond the rule.
      {0xFF41, 0xFF41}, {0xD800, 0xD800}, {0xDC00, 0xDC00}, {0xFFFF, 0xFFFF}, {0x20AC, 0x20AC},
  };
  for (const Case& c : cases) EXPECT_EQ(int{UpperChar(c.in)}, int{c.out}) << std::hex << int{c.in};
}

TEST(TextRules, OnlyTheDocumentedRangesChangeAndUpperCasingIsStable) {
  // The counter is unsigned rather than char16_t because a char16_t at 0xFFFF would wrap to 0 on
  // increment, and the loop would never end.
  for (unsigned u = 0; u <= 0xFFFF; ++u) {
    const char16_t c = static_cast<char16_t>(u);
    const char16_t up = UpperChar(c);
    // Upper-casing twice must equal upper-casing once for all 65536 units. ASSERT stops at the
    // first failure instead of flooding the output.
    ASSERT_EQ(UpperChar(up), up) << std::hex << u;
    if (up == c) continue;
    const bool inRule = (u >= 0x61 && u <= 0x7A) || (u >= 0xE0 && u <= 0xFF) || (u >= 0x100 && u <= 0x17F) ||
                        (u >= 0x3AC && u <= 0x3CE) || (u >= 0x430 && u <= 0x45F);
    ASSERT_TRUE(inRule) << std::hex << u;
  }
}

TEST(TextRules, UpperCaseKeepsLength) {
  struct Case {
    std::u16string in, out;
  };
  // Length holds because a unit without a one-unit capital stays as it is, as 0x00DF does in the
  // third case. The embedded-zero strings take an explicit count, since the plain literal
  // constructor stops at the zero. The supplementary character's two surrogate units stay
  // unchanged, while the 'x' after them still changes.
  const Case cases[] = {
      {u"", u""},
      {u"robot_1", u"ROBOT_1"},
      {u"straße", u"STRAßE"},
      {u"ÿes", u"ŸES"},
      {u"ωμέγα", u"ΩΜΈΓΑ"},
      {u"привет ёж", u"ПРИВЕТ ЁЖ"},
      {std::u16string(u"a\0b", 3), std::u16string(u"A\0B", 3)},
      {u"\U0001F600x", u"\U0001F600X"},
  };
  for (const Case& c : cases) {
    const std::u16string up = UpperCase(c.in);
    EXPECT_EQ(up.size(), c.in.size());
    EXPECT_EQ(up, c.out);
  }
}

TEST(TextRules, ComparisonsOrderAndTieBreak) {
  struct Case {
    std::u16string a, b;
    int noCase, locale;
  };
  // Worked case: "straße" and "STRASSE" agree up to the fifth unit, where 0x00DF meets 'S' (0x53).
  // 0x00DF is larger and has no capital, so both comparisons give 1. Raw units put "abc" after
  // "ABC" and 0x00FF before 0x0178, though each pair is equal case-blind.
  const Case cases[] = {
      {u"", u"", 0, 0},
      {u"", u"a", -1, -1},
      {u"abc", u"ABC", 0, 1},
      {u"abc", u"abd", -1, -1},
      {u"ABC", u"abd", -1, -1},
      {u"abD", u"ABc", 1, 1},
      {u"ab", u"abc", -1, -1},  // a proper prefix sorts first
      {u"AB", u"abc", -1, -1},
      // '_' lies between the capitals and the small letters: case-blind it follows 'a'.
      {u"_", u"a", 1, -1},
      {u"straße", u"STRASSE", 1, 1},
      {u"ÿ", u"Ÿ", 0, -1},
      {u"ωmega", u"ΩMEGA", 0, 1},
      {u"привет", u"ПРИВЕТ", 0, 1},
      {u"ёж", u"ЁЖ", 0, 1},
      {std::u16string(u"a\0b", 3), std::u16string(u"A\0c", 3), -1, 1},
      {std::u16string(u"a\0", 2), u"a", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
    EXPECT_EQ(CompareNoCase(c.a, c.b), c.noCase);
    EXPECT_EQ(CompareNoCase(c.b, c.a), -c.noCase);
    EXPECT_EQ(EqualNoCase(c.a, c.b), c.noCase == 0);
    EXPECT_EQ(EqualNoCase(c.b, c.a), c.noCase == 0);
    EXPECT_EQ(CompareLocale(c.a, c.b), c.locale);
    EXPECT_EQ(CompareLocale(c.b, c.a), -c.locale);
  }
}

TEST(TextRules, LocaleComparisonIsEqualOnlyForIdenticalUnits) {
  EXPECT_EQ(CompareLocale(u"Robot", u"Robot"), 0);
  EXPECT_NE(CompareLocale(u"Robot", u"robot"), 0);
  EXPECT_NE(CompareLocale(u"e\u0301", u"\u00E9"), 0);  // no normalisation
  // Ordered by unit value, so a supplementary character's high surrogate sorts below U+E000.
  EXPECT_EQ(CompareLocale(u"\U0001F600", u"\uE000"), -1);
}
