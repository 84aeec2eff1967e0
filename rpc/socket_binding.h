// Binding the server's socket at its path without harming what is there.
//
// What is at the path is looked at without following it: nothing - the socket is
// bound there; a socket of the server's user whose connect is refused (ECONNREFUSED:
// nobody listens) - it is stale and replaced; a socket that answers - another server
// runs (ERROR_ALREADY_EXISTS). Anything else stays where it is and the bind fails with
// an error text: a file of another type or a symbolic link, another user's socket,
// a socket whose connect fails otherwise (EACCES says nothing about a listener).
//
// The new socket gets its mode and group where nobody else can touch it. It is bound
// in a private directory made beside the path (mkdtemp: 0700, the server's), given
// its mode and group there by name - nobody but the server may change that directory's
// entries, so the name cannot be swapped for a link between bind and chmod - then
// linked at the path (link never replaces: a socket that another server linked there
// meanwhile stays), and the private name and directory are removed. No umask (which
// is the whole process's) is touched, and nothing is changed through a path that
// others may write.
#pragma once

#include <string>

#include "platform/hresult.h"
#include "rpc/socket_access.h"

namespace rpc {

// HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS): a server answers on the path.
constexpr HRESULT kAlreadyRunning = MakeHr(0x800700B7);

// A listening, non-blocking socket at path in *fd; on failure the HRESULT of the
// refusing call with *error.
HRESULT BindSocketFile(const std::string& path, const SocketAccess& access, int* fd, std::string* error);

}  // namespace rpc
