// Threads behind handles. The handle is signalled when the routine has returned.
// Closing the handle of a running thread detaches it: the thread runs on and
// frees its object when it ends.
#pragma once

#include "platform/handle.h"

using ThreadRoutine = unsigned (*)(void* arg);

// Starts routine(arg) on a new thread; *threadId receives its id (gettid).
// Null when the thread could not be made.
HANDLE BeginThread(ThreadRoutine routine, void* arg, DWORD* threadId);

// The exit code of an ended thread; FALSE while it still runs.
BOOL GetExitCodeThread(HANDLE h, DWORD* code);

DWORD GetCurrentThreadId();
