// The directory of the server's socket (for the default path, /run/robbrennic, which
// does not outlive a reboot). A server that finds it missing makes it - its parent
// must exist - with the mode and group of its SocketAccess. One that may not (a user
// other than root, for the default path) fails with an error line that says what to
// set instead.
#pragma once

#include <string>

#include "platform/hresult.h"
#include "rpc/socket_access.h"

namespace rpc {

// The directory socketPath names its socket in ("." for a bare name).
std::string SocketDirectory(const std::string& socketPath);

// S_OK when the directory is there (made now or before; whatever else is at its path
// fails the bind that follows); the HRESULT of the failure with *error otherwise.
HRESULT EnsureSocketDirectory(const std::string& socketPath, const SocketAccess& access, std::string* error);

}  // namespace rpc
