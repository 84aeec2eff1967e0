// The environment a server started on demand gets: the starting client's own
// variables that a server needs (this system's ROBBRENNIC_* settings, PATH, the locale
// - LANG, LANGUAGE, LC_* - and the time zone TZ) and nothing else of it, so that what
// a client has set for itself (LD_PRELOAD, LD_LIBRARY_PATH and the like) stays with the
// client.
#pragma once

#include <string>
#include <vector>

namespace rpc {

// The entries ("NAME=value") of env (a null-terminated array, like environ) that a
// started server keeps, in their order.
std::vector<std::string> ServerEnvironment(char* const* env);

}  // namespace rpc
