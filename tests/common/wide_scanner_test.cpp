#include "common/wide_scanner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

namespace {

// A word in ASCII, units outside it as \uXXXX.
std::string Printable(std::u16string_view word) {
  std::string out;
  for (const char16_t u : word) {
    char unit[8] = {static_cast<char>(u), '\0'};
    if (u < 0x20 || u > 0x7E) std::snprintf(unit, sizeof unit, "\\u%04X", static_cast<unsigned>(u));
    out += unit;
  }
  return out;
}

// One field as the transcript shows it; '!' when it failed.
std::string ReadField(WideScanner& scanner, char op) {
  char text[16];
  if (op == 'd') {
    LONG value = 0;
    if (!scanner.Number(&value)) return "!";
    std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
    return text;
  }
  if (op == 'u') {
    ULONG value = 0;
    if (!scanner.Number(&value)) return "!";
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(value));
    return text;
  }
  std::u16string_view word;
  const size_t width = op == 's' ? WideScanner::kAnyWidth : static_cast<size_t>(op - '0');
  return scanner.Word(&word, width) ? Printable(word) : "!";
}

// Runs the fields `ops` names over `text` and writes what each gave, blank-separated:
//   's' a word of any width, '0'..'9' a word of at most that many units,
//   'd' a signed decimal, 'u' an unsigned decimal.
std::string Transcript(std::u16string_view text, std::string_view ops, int* converted) {
  WideScanner scanner(text);
  std::string out;
  for (const char op : ops) {
    if (!out.empty()) out += ' ';
    out += ReadField(scanner, op);
  }
  *converted = scanner.Converted();
  return out;
}

struct ScanCase {
  const char* name;
  std::u16string text;
  const char* ops;
  const char* expected;
  int converted;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name << " \"" << Printable(c.text) << "\""; }

class WideScannerTable : public testing::TestWithParam<ScanCase> {};

TEST_P(WideScannerTable, ReadsTheFieldsTheWideScanReads) {
  const ScanCase& c = GetParam();
  int converted = -1;
  EXPECT_EQ(Transcript(c.text, c.ops, &converted), c.expected);
  EXPECT_EQ(converted, c.converted);
}

const ScanCase kCases[] = {
    // Empty and blank texts, and where the text ends.
    {"Empty", u"", "s", "!", 0},
    {"OnlyBlanks", u" \t\n\v\f\r", "s", "!", 0},
    {"EmptyNumber", u"", "d", "!", 0},
    {"ZeroUnitEndsTheText", std::u16string(u"abc\0 12", 7), "sd", "abc !", 1},
    {"AllSixBlanksSeparate", u"\ta\nb\vc\fd\re f", "ssssss", "a b c d e f", 6},
    {"OtherBlanksBelongToTheWord", u"a\u00A0b\u3000c d", "ss", "a\\u00A0b\\u3000c d", 2},
    {"SubscribeAnswer", u"  SUBSCRIBED 1 42  trailing", "sdd", "SUBSCRIBED 1 42", 3},
    // Widths: a longer word leaves the rest for the next field.
    {"WidthCutsTheWord", u"abcdef gh", "3ss", "abc def gh", 3},
    {"WidthAboveTheWord", u"ab cd", "5s", "ab cd", 2},
    {"WidthOfTheWordExactly", u"abc d", "3s", "abc d", 2},
    {"WidthOne", u"xy", "11", "x y", 2},
    {"WidthZeroReadsNothing", u"abc", "0s", "! !", 0},
    {"WordThenNumberInOneRun", u"ab12", "2d", "ab 12", 2},
    // Signs.
    {"Signs", u"-5 +7 -0 +0", "dddd", "-5 7 0 0", 4},
    {"SignAlone", u"- 5", "dd", "! !", 0},
    {"SignAtTheEnd", u"12 +", "dd", "12 !", 1},
    {"TwoSigns", u"+-5", "d", "!", 0},
    {"MinusIntoUnsigned", u"-1 -4294967295", "uu", "4294967295 1", 2},
    // Out of range: the low 32 bits, never a saturated value.
    {"LongMaxAndMin", u"2147483647 -2147483648", "dd", "2147483647 -2147483648", 2},
    {"LongOverflowWraps", u"2147483648 -2147483649", "dd", "-2147483648 2147483647", 2},
    {"UnsignedOverflowWraps", u"4294967295 4294967296 4294967297", "uuu", "4294967295 0 1", 3},
    {"FarOutOfRange", u"99999999999999999999", "u", "1661992959", 1},
    {"LeadingZeros", u"00000000000000000000042", "u", "42", 1},
    // Trailing text after a number, and what a failure does to later fields.
    {"TrailingTextIsTheNextField", u"12abc", "ds", "12 abc", 2},
    {"TrailingTextIsNoNumber", u"12abc 7", "dd", "12 !", 1},
    {"MixedFields", u"12 abc 7", "dsd", "12 abc 7", 3},
    {"NothingAfterAFailure", u"12 abc def", "dds", "12 ! !", 1},
    {"WideDigitsAreNoDigits", u"\uFF11", "d", "!", 0},
    {"DecimalStopsAtHexDigits", u"0x10 12ab", "dsds", "0 x10 12 ab", 4},
};

INSTANTIATE_TEST_SUITE_P(Cases, WideScannerTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ScanCase>& param) { return std::string(param.param.name); });

TEST(WideScanner, FailedFieldsLeaveTheirOutputsAlone) {
  WideScanner scanner(u"word x");
  std::u16string_view word = u"before";
  ULONG unsignedValue = 7;
  LONG signedValue = -7;
  EXPECT_TRUE(scanner.Word(&word));
  EXPECT_FALSE(scanner.Number(&unsignedValue));
  EXPECT_FALSE(scanner.Number(&signedValue));
  EXPECT_FALSE(scanner.Word(&word));
  EXPECT_EQ(word, u"word");
  EXPECT_EQ(unsignedValue, 7u);
  EXPECT_EQ(signedValue, -7);
  EXPECT_EQ(scanner.Converted(), 1);
}

TEST(WideScanner, WordsViewTheScannedText) {
  const std::u16string text = u"alpha beta";
  WideScanner scanner(text);
  std::u16string_view first, second;
  ASSERT_TRUE(scanner.Word(&first));
  ASSERT_TRUE(scanner.Word(&second));
  EXPECT_EQ(first.data(), text.data());
  EXPECT_EQ(second.data(), text.data() + 6);
  EXPECT_EQ(second.size(), 4u);
}

}  // namespace
