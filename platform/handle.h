// Kernel-object handles: events and threads. A HANDLE names a reference-counted
// object; CloseHandle drops the caller's reference, DuplicateHandle takes another,
// so a waiter and a signaller may each hold the object and close it in any order.
#pragma once

#include "platform/win_types.h"

struct KernelObject;
using HANDLE = KernelObject*;

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// Waits until the object is signalled (an event is set, a thread has ended) or the
// time-out passes, measured on the monotonic clock. 0 looks without waiting; INFINITE
// waits for ever. An auto-reset event is reset by the wait that it releases.
// A null handle gives WAIT_FAILED. The caller's handle must stay open during the wait.
DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);

// Drops one reference; the object lives on while other references exist
// (a running thread keeps its own). FALSE for a null handle.
BOOL CloseHandle(HANDLE h);

// A second handle to the same object (one more reference). Null for null.
HANDLE DuplicateHandle(HANDLE h);
