// State reports to systemd: the notify protocol, one datagram of "KEY=value" lines
// to the AF_UNIX socket named by $NOTIFY_SOCKET. A name starting with '@' is an
// abstract socket (the '@' stands for the leading zero byte); any other name must be
// an absolute path; a name of one character names nothing. The variable is read
// at each call.
#pragma once

#include <string_view>

#include "platform/hresult.h"

// True when $NOTIFY_SOCKET is set and not empty: systemd started this process as
// a notify service and is waiting for its reports.
bool StartedByServiceManager();

// Sends `state` (for example "READY=1") as one datagram. S_OK when sent; S_FALSE
// when no socket is configured; E_INVALIDARG for a socket name that is neither
// abstract nor an absolute path, or too long; the system error as an HRESULT when
// the socket cannot be made or the send fails.
HRESULT NotifyServiceManager(std::string_view state);
