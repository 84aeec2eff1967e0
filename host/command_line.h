// The command line of the server process: the registration switches.
#pragma once

#include <string>
#include <string_view>

enum class CommandLineSwitch {
  kNone,         // no switch: serve clients
  kUnregServer,  // "UnregServer": remove the registration and end
  kRegServer,    // "RegServer": register as a local server and end
  kService,      // "Service": register as a service and end
  kHelp,         // "help" or "?": print the switches and end
};

// What the switches do, for "--help": one line per switch.
std::string CommandLineHelp();

// The arguments after the program name, joined by single spaces, as one line.
std::u16string CommandLineFromArguments(int argc, const char* const* argv);

// Finds the switch in `line`. A switch starts after any '-' or '/'; the whole rest
// of the line from there is compared, without regard to case, with "UnregServer",
// "RegServer", "Service", "help" and "?". So a switch counts only when it ends the
// line: in "/RegServer /x" the first candidate is "RegServer /x" and the second "x";
// "--help" is found at its second '-'.
CommandLineSwitch ScanCommandLine(std::u16string_view line);
