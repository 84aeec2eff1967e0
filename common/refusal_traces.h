// Which client connections have had a refusal of a kind traced, so that a client
// refused again and again fills no log: the first refusal of each kind is traced for
// its connection, the rest are not, until the connection closes (ForgetRefusals). A
// caller in this process is always traced.
//
// Threads: any; its own mutex, a leaf lock.
#pragma once

#include "platform/call_context.h"

// Whether this is owner's first refusal of kind (a text that lives as long as the
// program, e.g. the refused operation's name).
bool FirstRefusalOf(OwnerId owner, const char* kind);
// owner's connection has closed.
void ForgetRefusals(OwnerId owner);
