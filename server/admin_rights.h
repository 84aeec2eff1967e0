// Who may use the process-wide controls: the trace level, the dumps, the FTP
// password. They reach every client of the server (and the password reaches the
// controllers), so they are for administrators: a caller in this process, root, the
// server's own user, and members of the AdminGroup setting. Everyone else is refused
// with E_ACCESSDENIED; the first refusal of each user is traced.
#pragma once

#include "platform/hresult.h"

// S_OK when the caller of the call this thread serves is an administrator;
// E_ACCESSDENIED otherwise. what names the operation for the trace.
HRESULT CheckAdministrator(const char* what);
