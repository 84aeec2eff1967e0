// The process-wide proxy counter of inbound IPC: every IPC connect request of any
// client gets the next number as its proxy slot. The inbound IPC dispatcher reads
// the slots; the counter is the server object's to hand out.
#pragma once

#include "platform/win_types.h"

// The next proxy number, atomically: 2 the first time in a process, then 3, 4, ...
ULONG NextIpcProxyNumber();
