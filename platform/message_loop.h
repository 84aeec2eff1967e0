// Per-thread message queues with thread timers: the message loop that the design's
// worker threads run (`while (GetMessage(&msg)) DispatchMessage(&msg);`).
//
// A thread gets its queue the first time it calls GetMessage, PeekMessage,
// PostQuitMessage, SetTimer or EnsureMessageQueue; until then posts to it
// fail. The queue goes away when the thread ends, so posts to an ended thread fail too.
#pragma once

#include <cstdint>

#include "platform/win_types.h"

using LRESULT = std::intptr_t;

constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;

struct MSG {
  DWORD message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;  // GetTickCount() when the message was posted or the timer produced it
};

// Called by DispatchMessage for the WM_TIMER of its timer, on the thread that owns the
// timer. `time` is the tick count at dispatch.
using TIMERPROC = void (*)(UINT_PTR idEvent, DWORD time);

// Gives the calling thread its queue if it has none yet. A thread that will be posted
// to calls this before it tells others its id.
void EnsureMessageQueue();

// Appends a message to the queue of thread `threadId`. FALSE when that thread has no
// queue (never made one, or has ended).
BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);

// Takes the next message of the calling thread, waiting for one if need be. Order:
// posted messages first (in posting order), then WM_QUIT once PostQuitMessage was
// called, then WM_TIMER of a timer that has fallen due. Returns FALSE for WM_QUIT
// (wParam carries the exit code), TRUE for any other message, -1 for a null msg.
BOOL GetMessage(MSG* msg);

// As GetMessage but never waits: FALSE when nothing is there. With remove == false the
// message stays in the queue (a timer stays due) for the next call to see again.
BOOL PeekMessage(MSG* msg, bool remove);

// Asks the calling thread's loop to end: GetMessage returns FALSE with this exit code
// once the messages posted before it have been taken. Due timers do not hold it up.
void PostQuitMessage(int exitCode);

// A periodic timer of the calling thread. Each time it falls due the thread's queue
// yields one WM_TIMER (wParam = id, lParam = proc); a timer never has more than one
// waiting, and the next period starts when that one is taken. `elapseMs` of 0 counts
// as 1. Returns the timer id, never 0 except on failure.
UINT_PTR SetTimer(UINT elapseMs, TIMERPROC proc);

// Ends a timer of the calling thread; a WM_TIMER of it already taken but not yet
// dispatched is then dispatched to nobody. FALSE when the calling thread has no such timer.
BOOL KillTimer(UINT_PTR id);

// Runs the handler of a message: for WM_TIMER, the TIMERPROC of the calling thread's
// timer (if it still lives). Other messages have no handler here and are left to the
// loop that took them. Returns 0.
LRESULT DispatchMessage(const MSG* msg);

// Drops the calling thread's queue now, with its messages and timers; posts to the
// thread fail from here on. BeginThread's threads do this when their routine returns,
// before their handle is signalled; every other thread's queue goes at thread exit.
void DestroyMessageQueue();
