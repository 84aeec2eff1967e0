// The simulator's own durations, read through Ms() like the server's, so that tests
// shorten them with ScopedTimeScale. The intervals a client asks for in its HELLO and
// the change period of a timer item are the peer's and the data file's, never scaled.
#pragma once

#include "common/timing.h"

namespace sim_timing {

// A connection that has not sent its HELLO within this long is closed.
constexpr Duration kHelloWait{5000};
// The FTP server child: how long it may take before it accepts connections. Read
// unscaled: an interpreter starts no faster in a test, and a loaded machine takes
// seconds.
constexpr Duration kFtpStartWait{10000};
// The pause between two probes of its port while it starts.
constexpr Duration kFtpProbePause{20};
// How long it may take to end after SIGTERM before it is killed.
constexpr Duration kFtpStopWait{3000};

}  // namespace sim_timing
