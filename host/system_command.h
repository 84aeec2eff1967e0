// Programs of the system that registration runs (systemctl, systemd-sysusers): found
// on PATH, run with this process's environment and waited for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The first executable file `program` in the directories of PATH (/usr/bin:/bin when
// PATH is not set); empty when there is none.
std::string FindOnPath(std::string_view program);

// Runs argv[0] (a path) with the arguments after it and waits for it to end. Its exit
// status; -1 when it could not be started or was ended by a signal.
int RunAndWait(std::vector<std::string> argv);
