// Where the server listens: the environment variable ROBBRENNIC_SOCKET when set, else
// the registry value SocketPath under HKEY_LOCAL_MACHINE\Software\Vandor\Fellmark\Celox,
// else /run/robbrennic/robbrennicserver.sock (the system service's socket). Clients
// and the server read it the same way, so a private registry root or environment
// gives a private server.
#pragma once

#include <string>

namespace rpc {

inline constexpr char kSocketPathVariable[] = "ROBBRENNIC_SOCKET";
inline constexpr char kDefaultSocketPath[] = "/run/robbrennic/robbrennicserver.sock";

std::string ServerSocketPath();

}  // namespace rpc
