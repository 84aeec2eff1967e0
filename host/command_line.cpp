#include "host/command_line.h"

#include "platform/codepage.h"
#include "platform/text_rules.h"

std::u16string CommandLineFromArguments(int argc, const char* const* argv) {
  std::u16string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += u' ';
    line += Utf8ToWide(argv[i]);
  }
  return line;
}

CommandLineSwitch ScanCommandLine(std::u16string_view line) {
  for (size_t at = line.find_first_of(u"-/"); at != std::u16string_view::npos; at = line.find_first_of(u"-/", at + 1)) {
    const std::u16string_view rest = line.substr(at + 1);
    if (EqualNoCase(rest, u"UnregServer")) return CommandLineSwitch::kUnregServer;
    if (EqualNoCase(rest, u"RegServer")) return CommandLineSwitch::kRegServer;
    if (EqualNoCase(rest, u"Service")) return CommandLineSwitch::kService;
  }
  return CommandLineSwitch::kNone;
}
