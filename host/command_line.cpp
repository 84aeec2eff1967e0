/*
 * Joins the process arguments into one UTF-16 line and finds the registration switch, if any, that
 * ends it; the usage text describes those switches to the user.
 */
#include "host/command_line.h"

#include "platform/codepage.h"
#include "platform/text_rules.h"

std::u16string CommandLineFromArguments(int argc, const char* const* argv) {
  std::u16string line;
  // Starting at 1 skips the program name, so an argc of 1 or less gives an empty line.
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += u' ';
    line += Utf8ToWide(argv[i]);
  }
  return line;
}

CommandLineSwitch ScanCommandLine(std::u16string_view line) {
  // Each '-' or '/' starts a candidate, compared whole up to the line's end, and the first match
  // wins: in "-x -RegServer" the candidate "x -RegServer" fails, then "RegServer" matches.
  for (size_t at = line.find_first_of(u"-/"); at != std::u16string_view::npos; at = line.find_first_of(u"-/", at + 1)) {
    const std::u16string_view rest = line.substr(at + 1);
    if (EqualNoCase(rest, u"UnregServer")) return CommandLineSwitch::kUnregServer;
    if (EqualNoCase(rest, u"RegServer")) return CommandLineSwitch::kRegServer;
    if (EqualNoCase(rest, u"Service")) return CommandLineSwitch::kService;
    if (EqualNoCase(rest, u"help") || rest == u"?") return CommandLineSwitch::kHelp;
  }
  return CommandLineSwitch::kNone;
}

std::string CommandLineHelp() {
  // The rule "last thing on the command line" holds because ScanCommandLine compares the whole
  // rest of the line.
  return "Usage: robbrennicserver [switch]\n"
         "Without a switch the server serves its clients: as a service when it was registered as one,\n"
         "otherwise as a local server that ends when its last object goes.\n"
         "A switch starts with '-' or '/', is read without regard to case, and counts only when it is\n"
         "the last thing on the command line.\n"
         "  -RegServer    register the server as a local server (and remove an installed service), then end\n"
         "  -UnregServer  remove the registration and the service, then end\n"
         "  -Service      register the server as a service and install its systemd unit, then end\n"
         "  --help, -?    print this text, then end\n"
         "The registry lives in $ROBBRENNIC_REGISTRY, the unit in $ROBBRENNIC_UNIT_DIR when they are set.\n";
}
