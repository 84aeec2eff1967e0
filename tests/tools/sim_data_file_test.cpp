// The robctrl-sim data file: what a file gives the configuration, and clear errors for
// files that are wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tools/sim/sim_data_file.h"

namespace {

// Three file items plus one environment variable give four items, and the environment item comes
// first, under url /DHROOT and property EnvironmentVar. The status -2147467259 is the signed
// 32-bit form of E_FAIL (0x80004005). The hex "00ff80" gives three bytes.
TEST(SimDataFileTest, ReadsItemsEnvironmentAndControllerNumbers) {
  const char text[] = R"({
    "controller": {"maxMessageSize": 8000, "optionWord": 0, "secondLimit": 4000},
    "environment": {"HOME": "/hd0a"},
    "items": [
      {"url": "/RAPID/reg1", "property": "Value", "value": "Gr\u00fc\u00dfe \u20ac"},
      {"url": "/RAPID/blob", "property": "Data", "hex": "00ff80", "event": 7, "status": -2147467259},
      {"url": "/IO/pulse", "property": "State", "argument": "A", "noData": true, "timerMs": 250}
    ]
  })";
  SimConfig config;
  std::string error;
  ASSERT_TRUE(ReadDataFile(text, &config, &error)) << error;
  EXPECT_EQ(config.maxMessageSize, 8000u);
  EXPECT_EQ(config.optionWord, 0u);
  EXPECT_EQ(config.secondLimit, 4000u);
  ASSERT_EQ(config.items.size(), 4u);
  EXPECT_EQ(config.items[0].url, "/DHROOT");
  EXPECT_EQ(config.items[0].property, "EnvironmentVar");
  EXPECT_EQ(config.items[0].argument, "HOME");
  EXPECT_EQ(config.items[0].value, "/hd0a");
  // The JSON text is stored as Windows-1252 bytes, not as UTF-8.
  EXPECT_EQ(config.items[1].value, "Gr\xFC\xDF" "e \x80");  // Windows-1252 bytes
  EXPECT_EQ(config.items[2].value, std::string("\x00\xFF\x80", 3));
  EXPECT_EQ(config.items[2].eventId, 7u);
  EXPECT_EQ(config.items[2].status, E_FAIL);
  EXPECT_EQ(config.items[3].argument, "A");
  EXPECT_TRUE(config.items[3].noData);
  EXPECT_EQ(config.items[3].timerMs, 250u);
  // An item with neither "value" nor "hex" gets an empty value.
  EXPECT_TRUE(config.items[3].value.empty());
  // An empty string from CheckConfig means the configuration was accepted.
  EXPECT_EQ(CheckConfig(config), "");
}

TEST(SimDataFileTest, CharacterOutsideTheCodePageBecomesAQuestionMark) {
  SimConfig config;
  std::string error;
  ASSERT_TRUE(ReadDataFile(R"({"items": [{"url": "/a", "value": "\u4e2d\ud83d\ude00"}]})", &config, &error)) << error;
  // One '?' per UTF-16 unit: the emoji takes two.
  EXPECT_EQ(config.items[0].value, "???");
}

struct BadFile {
  const char* name;
  const char* text;
  const char* error;  // a part of the message
};

class SimBadDataFileTest : public ::testing::TestWithParam<BadFile> {};

// A preset field and the empty item list must come through a refused file unchanged, and the error
// must contain the expected part.
TEST_P(SimBadDataFileTest, IsRefusedWithWhereAndWhatAndChangesNothing) {
  SimConfig config;
  config.maxMessageSize = 1234;
  std::string error;
  EXPECT_FALSE(ReadDataFile(GetParam().text, &config, &error));
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
  EXPECT_EQ(config.maxMessageSize, 1234u);
  EXPECT_TRUE(config.items.empty());
}

// Parse errors are expected to name the line and column, and member errors a path such as
// items[0].hex. 4294967296 is one past the 32-bit range, 9223372036854775808 one past the largest
// signed 64-bit value, and 18446744073709551616 is 2 to the 64th; an event id of 0 is refused as
// well.
INSTANTIATE_TEST_SUITE_P(
    Files, SimBadDataFileTest,
    ::testing::Values(
        BadFile{"Empty", "", "line 1, column 1: syntax error while parsing value - unexpected end of input"},
        BadFile{"NotAnObject", "[1]", "an object is expected"},
        BadFile{"TrailingText", "{} x", "expected end of input"},
        BadFile{"MissingBrace", "{\"items\": [\n]\n", "line 3, column 1: syntax error while parsing object"},
        BadFile{"UnknownTopMember", R"({"itemz": []})", "unknown member \"itemz\""},
        BadFile{"UnknownItemMember", R"({"items": [{"url": "/a", "vaule": "1"}]})", "items[0]: unknown member"},
        BadFile{"ItemWithoutUrl", R"({"items": [{"value": "1"}]})", "\"url\" is missing"},
        BadFile{"ValueAndHex", R"({"items": [{"url": "/a", "value": "1", "hex": "01"}]})", "not both"},
        BadFile{"OddHex", R"({"items": [{"url": "/a", "hex": "012"}]})", "items[0].hex: an even number"},
        BadFile{"NonHex", R"({"items": [{"url": "/a", "hex": "0g"}]})", "hex digits"},
        BadFile{"EventZero", R"({"items": [{"url": "/a", "event": 0}]})", "items[0].event"},
        BadFile{"EventTooLarge", R"({"items": [{"url": "/a", "event": 4294967296}]})", "items[0].event"},
        BadFile{"Fraction", R"({"items": [{"url": "/a", "timerMs": 1.5}]})", "items[0].timerMs: a whole number"},
        BadFile{"Exponent", R"({"items": [{"url": "/a", "timerMs": 1e3}]})", "items[0].timerMs: a whole number"},
        BadFile{"BeyondSixtyFourBits", R"({"controller": {"secondLimit": 18446744073709551616}})", "controller.secondLimit"},
        BadFile{"UnsignedTooLarge", R"({"controller": {"secondLimit": 9223372036854775808}})", "controller.secondLimit"},
        BadFile{"NumberOverflow", R"({"controller": {"secondLimit": 1e400}})", "number overflow parsing '1e400'"},
        BadFile{"FlagAsText", R"({"items": [{"url": "/a", "noData": "yes"}]})", "true or false"},
        BadFile{"UrlAsNumber", R"({"items": [{"url": 5}]})", "items[0].url: a string"},
        BadFile{"ControllerNumberNegative", R"({"controller": {"optionWord": -1}})", "controller.optionWord"},
        BadFile{"EnvironmentValueNotText", R"({"environment": {"HOME": 1}})", "environment.HOME"},
        BadFile{"LoneSurrogate", R"({"items": [{"url": "/\ud800"}]})", "surrogate"},
        BadFile{"ControlCharacter", "{\"items\": [{\"url\": \"/a\tb\"}]}", "control character"},
        BadFile{"LeadingZero", R"({"controller": {"optionWord": 01}})", "unexpected number literal"},
        BadFile{"Unterminated", R"({"items": [{"url": "/a)", "missing closing quote"}),
    [](const ::testing::TestParamInfo<BadFile>& p) { return p.param.name; });

TEST(SimDataFileTest, DeepNestingIsRefusedWhileRead) {
  // 100000 levels of arrays inside "items"; the read must fail with the 64-level limit in its
  // message.
  const std::string deep = R"({"items": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  SimConfig config;
  std::string error;
  EXPECT_FALSE(ReadDataFile(deep, &config, &error));
  EXPECT_NE(error.find("nested more than 64 levels deep"), std::string::npos) << error;
}

TEST(SimDataFileTest, EscapesAreReadAndEnvironmentKeepsFileOrder) {
  SimConfig config;
  std::string error;
  ASSERT_TRUE(ReadDataFile(R"({"environment": {"Z": "q\"\\\/\b\f\n\r\t\u0041", "A": ""}})", &config, &error)) << error;
  ASSERT_EQ(config.items.size(), 2u);
  EXPECT_EQ(config.items[0].argument, "Z");
  EXPECT_EQ(config.items[0].value, "q\"\\/\b\f\n\r\tA");
  EXPECT_EQ(config.items[1].argument, "A");
}

TEST(SimDataFileTest, MissingFileAndTheShippedExample) {
  SimConfig config;
  std::string error;
  // A file that can't be opened gives an error containing "cannot read"; the example named by
  // ROB_SIM_EXAMPLE_DATA must load and pass CheckConfig with at least one item.
  EXPECT_FALSE(LoadDataFile("/nonexistent/robctrl-sim.json", &config, &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
  ASSERT_TRUE(LoadDataFile(ROB_SIM_EXAMPLE_DATA, &config, &error)) << error;
  EXPECT_EQ(CheckConfig(config), "");
  EXPECT_FALSE(config.items.empty());
}

}  // namespace
