// Whom a client takes for its server: the process answering on the socket must run as
// root, as the configured service user or as the client's own user. A client checks
// it (by the credentials the kernel recorded when the server listened) before it sends
// anything, so a process of anyone else that got hold of the socket path learns
// nothing and serves nothing.
//
// The service user is the value ServiceUser (REG_SZ, a user name) of the server's
// application key under HKEY_CLASSES_ROOT: AppID\{app id}, the app id being the AppID
// value of the server's class (CLSID\{clsid}).
#pragma once

#include <string>

#include "platform/hresult.h"
#include "rpc/connection.h"

namespace rpc {

inline constexpr char16_t kServiceUserValue[] = u"ServiceUser";

// S_OK when server may be trusted; E_ACCESSDENIED with *error (naming its uid and
// socketPath) when not.
HRESULT CheckServerPeer(const PeerIdentity& server, const std::string& socketPath, std::string* error);

}  // namespace rpc
