// Activation in another process: what CoGetClassObject and CoCreateInstance do for a
// class that this process does not serve, once EnableRemoteActivation has installed
// the hook.
//
// The class object comes from the server listening on ServerSocketPath(). When
// nothing listens there and the class is registered with a LocalServer32 path, that
// executable is started (server_launch.h: detached, with a clean environment, its
// output appended to $ROBBRENNIC_SERVER_LOG or read through a pipe) and waited for up
// to kServerStartWait; a server that ends before it listens fails the activation at
// once, quoting its last error lines. Starters serialise on a lock file beside the
// socket (start_lock.h), so two clients starting it at once end up with one server.
// A socket this user may not open fails activation with E_ACCESSDENIED and starts
// nothing. The process answering on the socket is checked before anything is sent to
// it (server_trust.h); one of another user fails activation with E_ACCESSDENIED. What
// went wrong is told in words by ActivationErrorText. One connection per process is
// shared by every activation; a closed one is replaced on the next activation.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/win_types.h"

namespace rpc {

class Connection;

inline constexpr char kServerLogVariable[] = "ROBBRENNIC_SERVER_LOG";
// CO_E_SERVER_EXEC_FAILURE: the server could not be started or did not come up.
constexpr HRESULT kServerExecFailure = MakeHr(0x80080005);

void EnableRemoteActivation();

// The activation hook itself (SetRemoteActivationHook's signature).
HRESULT ActivateRemote(REFCLSID clsid, DWORD clsctx, REFIID riid, void** ppv);

// The process's connection to the server, connecting (and starting it for clsid)
// when there is none. Null with *hr set on failure.
std::shared_ptr<Connection> ServerConnection(REFCLSID clsid, HRESULT* hr);

// Why this thread's last activation reached no server, in words; empty after one that
// reached its server.
std::string ActivationErrorText();

// Ends this process's connections to servers and waits, up to bound, until no call a
// server made into this process's objects runs or waits. Pending calls fail with
// RPC_E_DISCONNECTED and the servers' references on this process's objects are
// released; a later activation connects again. RPC_E_WRONG_THREAD from such a call
// itself (it cannot wait for itself; the connections are closed all the same),
// RPC_E_TIMEOUT when a call still runs at the bound.
HRESULT EndServerConnections(std::chrono::milliseconds bound);

}  // namespace rpc
