// Every duration the server waits, sleeps or times out by, in one place.
//
// Code never uses a number of milliseconds directly: it names a Duration below and
// reads it through Ms(), which returns the production value divided by the test
// time scale (1 in production). Tests shorten all durations together with
// ScopedTimeScale, so that the same code paths run in a fraction of the time.
#pragma once

#include "platform/win_types.h"

struct Duration {
  DWORD productionMs;
};

namespace timing {

// Session worker: one pass of the worker loop waits this long for a command.
constexpr Duration kWorkerPass{500};
// Reconnect deadline: how far ahead supervision's next reconnect attempt lies.
constexpr Duration kReconnectDeadline{10000};
// Pause after the internal disconnect of a reconnect, before connecting again.
constexpr Duration kReconnectPause{2000};
// Connect: wait for the link's status event.
constexpr Duration kConnectStatusWait{1000};
// Waits for a controller's answer (subscriptions, credentials, environment, batches).
constexpr Duration kControllerAnswer{20000};
// Teardown: one wait for a queued message while waiting for the link to disconnect.
constexpr Duration kTeardownPoll{300};
// Teardown: wait for the session worker thread to end.
constexpr Duration kWorkerStopWait{5000};
// Final release of a server object: wait for the session to finish.
constexpr Duration kFinalReleaseWait{120000};
// GetProperty: wait for the session to reach the synchronising command.
constexpr Duration kGetPropertyWait{10000};
// Thread base destructor: wait for the thread to end.
constexpr Duration kThreadDestructorWait{1000};
// Data handler destructor: wait for the dispatch thread to end.
constexpr Duration kDispatchStopWait{20000};
// Event dispatch and inbound IPC threads: one wait on their queue.
constexpr Duration kDispatchPass{500};
// Client process monitor: period of the sweep timer.
constexpr Duration kMonitorSweep{30000};

}  // namespace timing

// The duration in milliseconds under the current time scale (never below 1).
DWORD Ms(Duration d);

// Divides every duration by `divisor` while it lives (tests only; set it before
// starting the threads that read it). Nesting restores the previous scale.
class ScopedTimeScale {
 public:
  explicit ScopedTimeScale(DWORD divisor);
  ~ScopedTimeScale();
  ScopedTimeScale(const ScopedTimeScale&) = delete;
  ScopedTimeScale& operator=(const ScopedTimeScale&) = delete;

 private:
  DWORD previous_;
};
