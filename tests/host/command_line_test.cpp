// The registration switches on the command line.
#include "host/command_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row: a command line and the switch ScanCommandLine must report for it.
struct Case {
  const char16_t* line;
  CommandLineSwitch want;
};

class CommandLineScan : public ::testing::TestWithParam<Case> {};

// Each row of the table below runs as its own test.
TEST_P(CommandLineScan, FindsTheSwitch) { EXPECT_EQ(ScanCommandLine(GetParam().line), GetParam().want); }

// The rows follow one rule: some '-' or '/' must be followed by exactly a switch name, case
// ignored, reaching the end of the line. So "-RegServer " with its trailing space and "-Services"
// find nothing, while in "--help -RegServer" only "-RegServer" reaches the end.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineScan,
    ::testing::Values(
        // A switch counts only when it is the rest of the line.
        Case{u"/RegServer /x", CommandLineSwitch::kNone}, Case{u"-RegServer extra", CommandLineSwitch::kNone},
        Case{u"-RegServer ", CommandLineSwitch::kNone}, Case{u"RegServer", CommandLineSwitch::kNone},
        Case{u"--RegServer", CommandLineSwitch::kRegServer},  // the second "-" starts "RegServer"
        // Any '-' or '/' starts a candidate, even inside a word or a path.
        Case{u"/x /regserver", CommandLineSwitch::kRegServer}, Case{u"/opt/bin -Service", CommandLineSwitch::kService},
        Case{u"abc-UnregServer", CommandLineSwitch::kUnregServer},
        Case{u"-x/RegServer", CommandLineSwitch::kRegServer},
        // Case is ignored.
        Case{u"/regserver", CommandLineSwitch::kRegServer}, Case{u"-REGSERVER", CommandLineSwitch::kRegServer},
        Case{u"/UnRegServer", CommandLineSwitch::kUnregServer}, Case{u"-unregserver", CommandLineSwitch::kUnregServer},
        Case{u"-service", CommandLineSwitch::kService}, Case{u"/SERVICE", CommandLineSwitch::kService},
        // Help, under the same rule.
        Case{u"--help", CommandLineSwitch::kHelp}, Case{u"-HELP", CommandLineSwitch::kHelp},
        Case{u"/?", CommandLineSwitch::kHelp}, Case{u"--help -RegServer", CommandLineSwitch::kRegServer},
        Case{u"--help extra", CommandLineSwitch::kNone},
        // Nothing to find.
        Case{u"", CommandLineSwitch::kNone}, Case{u"-", CommandLineSwitch::kNone}, Case{u"/", CommandLineSwitch::kNone},
        Case{u"-Embedding", CommandLineSwitch::kNone}, Case{u"-Services", CommandLineSwitch::kNone}));

TEST(CommandLineFromArguments, JoinsTheArgumentsAfterTheProgramName) {
  const char* const argv[] = {"/usr/bin/robbrennicserver", "-x", "/RegServer"};
  // The arguments after argv[0] are joined with one space between each.
  EXPECT_EQ(CommandLineFromArguments(3, argv), u"-x /RegServer");
  // Once joined, "/RegServer" is the rest of the line, so the scan finds it.
  EXPECT_EQ(ScanCommandLine(CommandLineFromArguments(3, argv)), CommandLineSwitch::kRegServer);
}

TEST(CommandLineFromArguments, ProgramNameAloneGivesAnEmptyLine) {
  // The switch glued to the program name sits in argv[0], which never becomes part of the line.
  const char* const argv[] = {"/usr/bin/robbrennicserver-RegServer"};
  EXPECT_EQ(CommandLineFromArguments(1, argv), u"");
}

TEST(CommandLineFromArguments, Utf8ArgumentsBecomeUtf16) {
  // The bytes C3 A9 are the UTF-8 form of U+00E9, so each pair becomes one UTF-16 unit.
  const char* const argv[] = {"p", "-\xC3\xA9t\xC3\xA9"};
  EXPECT_EQ(CommandLineFromArguments(2, argv), u"-\u00E9t\u00E9");
}

}  // namespace
