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
// Waiting calls (the Sync path and FTP credential calls): the longest a caller in
// another process waits for its record, whatever time-out it asked for (INFINITE
// included), so that no client holds a call thread of the server for good.
constexpr Duration kRemoteWaitingCallLimit{20000};
// Thread base destructor: wait for the thread to end.
constexpr Duration kThreadDestructorWait{1000};
// Data handler destructor: wait for the dispatch thread to end.
constexpr Duration kDispatchStopWait{20000};
// Event dispatch and inbound IPC threads: one wait on their queue.
constexpr Duration kDispatchPass{500};
// Client process monitor: period of the sweep timer.
constexpr Duration kMonitorSweep{30000};

// Wait object: the wait when the caller's RobInParams gives a time-out of 0.
constexpr Duration kRobWaitDefault{20000};
// Network scanner: pause between two probe rounds over its addresses.
constexpr Duration kScannerProbeInterval{5000};
// Network scanner: connect and hello answer of one probe, each.
constexpr Duration kScannerProbeTimeout{2000};
// File transfer: connecting to the controller's FTP server and logging in.
constexpr Duration kFtpConnectTimeout{10000};
// File transfer: one whole operation, unless SetTransferTimeout says otherwise.
constexpr Duration kFtpTransferTimeout{300000};
// File transfer: the client hears a copy's progress at most this often.
constexpr Duration kFtpProgressEvery{250};

// Controller link: a TCP connect attempt, and the hello answer after it, each.
constexpr Duration kLinkConnectTimeout{5000};
constexpr Duration kLinkHelloTimeout{5000};
// Controller link: a request whose RobInParams gives a time-out of 0 waits this long.
constexpr Duration kLinkRequestDefault{30000};
// Controller link: longest stall of one frame write before the link counts as lost.
constexpr Duration kLinkWriteStall{5000};

// Transport: a call thread idle this long ends (down to the pool's kept threads).
constexpr Duration kPoolIdleExit{10000};
// Transport: how long the server waits for a client process to answer a call into it
// (a transfer's Progress); a client that has not answered by then is cut off.
constexpr Duration kClientCallAnswer{10000};
// Transport: how long activation waits for a server it started to listen.
constexpr Duration kServerStartWait{10000};
// Client library: how long an application leaving waits for the calls of servers into
// its objects that are still running.
constexpr Duration kClientLeaveWait{5000};
// Client library and robbrennic: a wait for the server's news asks the server again
// at least this often, so that a server that has gone (and sends nothing) is noticed.
constexpr Duration kClientRecheck{1000};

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
