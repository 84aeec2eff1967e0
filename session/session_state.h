// The session state machine: states, events, the transition table, and the
// millisecond deadlines that supervision runs on. Only the session worker thread
// changes a session's state; other threads read it without a lock.
#pragma once

#include "platform/win_types.h"

enum SessionState : LONG {
  sInv = 0,          // an event had no transition from the current state
  sInit = 1,         // the worker started; never connected yet
  sConnect = 2,      // the first client asked to connect; the link is connecting
  sExit = 3,         // the connect failed, or the link closed after the last client left
  sSession = 4,      // the link is up; controller requests are served only here
  sShutdown = 5,     // the last client left while a session was up or being re-established
  sSessionWait = 6,  // a reconnect was issued; the link has not reported itself up yet
  sError = 7,        // the link was lost during a session; a reconnect is pending
  sNetscanWait = 8,  // the network scanner reported the controller lost
};
constexpr int kSessionStateCount = 9;

enum SessionEvent : LONG {
  eInv = 0,
  eInit = 1,
  eConnect = 2,
  eLinkUp = 3,
  eLinkDown = 4,
  eAshlinkDiscon = 5,
  eNSCtrlLost = 6,
  eNSCtrlValid = 7,
  eReconnect = 8,
  eDisconnect = 9,
};
constexpr int kSessionEventCount = 10;

// Trace names: the identifiers themselves; "?" for values outside the tables.
const char* StateName(LONG state);
const char* EventName(LONG event);

// The next state for `event` in `current`. An undefined cell gives sInv and writes
// the error line "BrennicServer::State oldstate=%s, event=%s". Values outside the
// tables are undefined cells too.
SessionState Transition(LONG event, LONG current);

// Deadlines are 32-bit tick values. kNeverDeadline is reserved: it never falls due.
constexpr DWORD kNeverDeadline = 100100;
constexpr DWORD kMaxDeadlineMs = 100000;

// tick + min(ms, 100000); a request for kNeverDeadline gives kNeverDeadline, and a
// computed value equal to it is moved to 100101.
DWORD Deadline(DWORD ms);
// Milliseconds left until the deadline, 0 once it has passed (tick arithmetic wraps);
// kNeverDeadline for the never value.
DWORD Remaining(DWORD deadline);
