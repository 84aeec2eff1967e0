// The server's own status codes, beside the general ones in platform/hresult.h.
#pragma once

#include "platform/hresult.h"

// A request answered from the event database instead of the controller ("TRUE").
constexpr HRESULT ROB_S_ANSWERED_FROM_CACHE = MakeHr(0x00048000);
// Not connected to the controller; also the result of a refused request.
constexpr HRESULT ROB_E_NOT_CONNECTED = MakeHr(0xC0040401);
// The connection to the controller failed.
constexpr HRESULT ROB_E_CONNECTION = MakeHr(0xC0040402);
// A link result handed back to the requester without raising a communication error.
constexpr HRESULT ROB_E_LINK_RESULT = MakeHr(0xC0040404);
// The message is larger than the controller accepts.
constexpr HRESULT ROB_E_MESSAGE_TOO_LARGE = MakeHr(0xC0040406);
// The system id is served for a controller at another address or port than the one
// asked for: the server object of that controller is not handed out.
constexpr HRESULT ROB_E_OTHER_CONTROLLER = MakeHr(0xC0040407);
// The caller holds nothing this call could give back: a Disconnect without a Connect of
// its own, a LockServer(FALSE) without a lock of its own. Nothing changed.
constexpr HRESULT ROB_E_NOT_HELD = MakeHr(0xC0040408);
// The client's share of the session's queue is taken: its request is refused until
// the worker has served some of the others it queued.
constexpr HRESULT ROB_E_QUEUE_SHARE = MakeHr(0xC0040409);
// The client connection already holds as many objects of the kind it asked for
// (scanners, server objects) as the server allows it: nothing was made.
constexpr HRESULT ROB_E_CLIENT_BOUND = MakeHr(0xC004040A);
