// Threads behind handles. The handle is signalled when the routine has returned.
// Closing the handle of a running thread detaches it: the thread runs on and
// frees its object when it ends. Nobody joins these threads.
#pragma once

#include "platform/handle.h"

using ThreadRoutine = unsigned (*)(void* arg);

// Starts routine(arg) on a new thread; *threadId (if not null) receives its id
// (gettid) before this returns, so the creator may post to it at once.
// Null when the thread could not be made.
HANDLE BeginThread(ThreadRoutine routine, void* arg, DWORD* threadId);

// The exit code (the routine's return value) of an ended thread; FALSE while it
// still runs, or for a handle that is not a thread.
BOOL GetExitCodeThread(HANDLE h, DWORD* code);

// The kernel thread id (gettid) of the caller; the ids BeginThread hands out and
// PostThreadMessage takes.
DWORD GetCurrentThreadId();
