// The text commands that steer a running simulator from outside: robctrl-sim reads
// them from its standard input or its control socket, one a line, and answers each
// with one line that starts with "ok" or "error" ("help" puts its list before the
// "ok"). Texts are UTF-8 on this side and Windows-1252 on the controller's.
#pragma once

#include <string>
#include <string_view>

#include "tools/sim/controller_simulator.h"

struct ControlAnswer {
  std::string text;  // without the final line end
  bool quit = false; // the command was "quit"
};

ControlAnswer ExecuteControl(ControllerSimulator& sim, std::string_view line);

// The command list, as "help" answers it (several lines) and --help prints it.
extern const char kControlHelp[];
