// The robctrl-sim data file (JSON, UTF-8): the items the controller serves, its
// environment variables, and the numbers of its credentials reply. The format is
// described in docs/simulator.md. Texts are turned into Windows-1252 bytes; a
// character outside that page becomes '?'.
#pragma once

#include <string>
#include <string_view>

#include "tools/sim/sim_config.h"

// Adds what `text` describes to *config (items are appended, controller numbers
// replaced). false with *error saying what and where, *config then unchanged.
bool ReadDataFile(std::string_view text, SimConfig* config, std::string* error);
// The same for the file at `path` (at most 16 MiB).
bool LoadDataFile(const std::string& path, SimConfig* config, std::string* error);
