// The client library: what an application links to reach the server, in another
// process or in its own. It gives the published interfaces, records and class ids,
// the network scanner's interfaces, the activation call, and base classes that make
// a completion callback, an event sink or an IPC sink a few lines.
//
//   RobClientInitialize();                       // once, before the first activation
//   ComPtr<IRobBrennicServer2> server;
//   RobGetServer(u"127.0.0.1", u"CTRL-01", scanner.Get(), &server);
//
// In-process and out-of-process clients use the same calls: a class this process
// serves itself is found first; any other is asked of the server process (started
// on demand when it is registered and not running). Every call from the server into
// the application's objects arrives on a thread of the library, never the one that
// reads the socket, one at a time per server connection and in order, so a callback
// may call the server synchronously. Answers keep coming until the server has answered
// every request made: state a callback uses must outlive the last answer awaited (or
// be owned by the callback, as with a shared_ptr it captures), or RobClientUninitialize
// must have stopped them; it runs by itself when the process exits.
#pragma once

#include <functional>
#include <string>

#include "client/rob_client_object.h"
#include "components/network_scanner.h"
#include "components/orrin.h"
#include "idl/rob_client_callbacks.h"
#include "idl/rob_guids.h"
#include "idl/rob_ipc_sink.h"
#include "idl/rob_server.h"
#include "idl/rob_server_factory.h"
#include "idl/rob_server_ipc.h"
#include "idl/rob_server_status.h"
#include "idl/rob_server_trace.h"
#include "platform/bstr.h"
#include "platform/class_table.h"

// Installs activation in the server process, and RobClientUninitialize to run when
// the process exits. Safe to call more than once.
HRESULT RobClientInitialize();

// Why this thread's last activation reached no server, in words (whose process
// answered on the socket, what the server that was started said before it ended, ...);
// empty after one that reached its server. The activation's HRESULT says what failed.
std::string RobActivationErrorText();

// Stops every call of the server into this application's objects: ends the connection
// to the server (requests not yet answered are answered no more; the server's
// references on the application's callbacks and sinks are released) and waits up to
// 5 s until none of those calls runs. A later activation connects again.
// RPC_E_WRONG_THREAD from inside such a call (the connection is ended all the same),
// RPC_E_TIMEOUT when one still runs after the wait.
HRESULT RobClientUninitialize();

// A network scanner in the server's process that probes ip at port (the link port
// of the controller, 5515 when 0).
HRESULT RobCreateScanner(std::u16string_view ip, ULONG port, ComPtr<IUnknown>* scanner);

// Waits up to timeoutMs for scanner to know the controller with this system id and
// gives its scanner id; HRESULT_FROM_WIN32(ERROR_TIMEOUT) when it does not appear,
// and the transport's failure (within about a second) when the server goes meanwhile.
HRESULT RobFindController(IUnknown* scanner, std::u16string_view sysid, DWORD timeoutMs, ULONG* scannerId);

// The server object of the controller with this system id, made (or found) by the
// server's factory; scanner is the controller's network scanner, scannerId its id
// there (0: the factory's own lookup).
HRESULT RobGetServer(std::u16string_view ip, std::u16string_view sysid, IUnknown* scanner, ULONG scannerId,
                     ComPtr<IRobBrennicServer2>* server);

// A completion callback that calls fn(status, answer text, userDef).
ComPtr<_IRobCallback> RobMakeCallback(std::function<void(HRESULT status, const VARIANT& data, ULONG userDef)> fn);
// An event sink that calls fn with every event (or connection-state change).
ComPtr<_IRobObjectEvents> RobMakeEventSink(std::function<void(const RobEventData& event)> fn);
// An IPC sink that calls fn with every message of its slot.
ComPtr<_IRobIPCSink> RobMakeIpcSink(std::function<void(const RobIPCHeaderInternal& hdr, const BYTE* data, LONG size)> fn);
