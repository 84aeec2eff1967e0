// The server's listening socket. It takes the socket systemd passed (socket
// activation: LISTEN_PID is this process and LISTEN_FDS at least 1) or binds the
// path itself: it makes the socket's directory when that is missing
// (socket_directory.h) and binds there, replacing only a stale socket of its own
// (socket_binding.h), with the mode and group that the client group gives
// (socket_access.h). What keeps it from binding is written as an error line. Accepted
// peers are checked (peer_check.h), and so is how many connections their user has
// open (connections_per_user.h); a refused one is traced and closed at once.
//
// Also installs the hook of CoDisconnectObject, which cuts an object off every
// connection. Start and Stop run on the main thread.
#pragma once

#include <string>

#include "platform/hresult.h"

namespace rpc {

// Failures come back as the HRESULT of the failing call's errno (E_ACCESSDENIED for a
// socket of another user at path); HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) when
// another server answers on path.
HRESULT StartListening(const std::string& path, const std::string& clientGroup);
// Stops accepting; the socket file of a bound path is removed. Open connections stay.
void StopListening();
// The path listened on ("" before Start or when systemd passed the socket).
std::string ListeningPath();

}  // namespace rpc
