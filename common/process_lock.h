// The process-wide lock: made before anything else runs, it guards the object
// table and the client process monitor, and is held for the whole of a server
// object's creation. Re-entrant for the thread that holds it. It is always taken
// before any session's queue lock.
#pragma once

#include "platform/critical_section.h"

CriticalSection& ProcessLock();
