/*
 * Runs the session state machine as a table lookup, indexed by event and then by current state,
 * and turns states and events into names for tracing. Transition checks both values against the
 * table before it indexes, so any LONG can be passed in. Deadline and Remaining share the reserved
 * never value and the 100000 ms cap.
 */
#include "session/session_state.h"

#include "common/trace.h"
#include "platform/tick.h"

namespace {

// Both name arrays follow enum order and are indexed only after InRange passes.
const char* const kStateNames[kSessionStateCount] = {"sInv",     "sInit",      "sConnect", "sExit",       "sSession",
                                                     "sShutdown", "sSessionWait", "sError", "sNetscanWait"};
const char* const kEventNames[kSessionEventCount] = {"eInv",          "eInit",      "eConnect",  "eLinkUp",
                                                     "eLinkDown",     "eAshlinkDiscon", "eNSCtrlLost", "eNSCtrlValid",
                                                     "eReconnect",    "eDisconnect"};

// Rows are events, columns the current state.
// clang-format off
constexpr SessionState kTable[kSessionEventCount][kSessionStateCount] = {
    //                    sInv    sInit     sConnect  sExit     sSession      sShutdown  sSessionWait  sError        sNetscanWait
    /* eInv           */ {sError, sInv,     sInv,     sInv,     sInv,         sInv,      sInv,         sInv,         sInv},
    /* eInit          */ {sInv,   sInit,    sInv,     sInv,     sInv,         sInv,      sInv,         sInv,         sInv},
    /* eConnect       */ {sInv,   sConnect, sInv,     sConnect, sInv,         sConnect,  sInv,         sInv,         sInv},
    /* eLinkUp        */ {sInv,   sInv,     sSession, sExit,    sSession,     sShutdown, sSession,     sSession,     sSession},
    /* eLinkDown      */ {sInv,   sInv,     sExit,    sExit,    sError,       sShutdown, sError,       sError,       sNetscanWait},
    /* eAshlinkDiscon */ {sInv,   sInv,     sInv,     sExit,    sSession,     sExit,     sSessionWait, sError,       sNetscanWait},
    /* eNSCtrlLost    */ {sInv,   sInv,     sConnect, sExit,    sNetscanWait, sShutdown, sNetscanWait, sNetscanWait, sNetscanWait},
    /* eNSCtrlValid   */ {sInv,   sInv,     sConnect, sExit,    sSession,     sShutdown, sSessionWait, sError,       sError},
    /* eReconnect     */ {sInv,   sInv,     sInv,     sInv,     sInv,         sShutdown, sSessionWait, sSessionWait, sNetscanWait},
    /* eDisconnect    */ {sInv,   sInv,     sExit,    sExit,    sShutdown,    sShutdown, sShutdown,    sShutdown,    sShutdown},
};
// clang-format on

bool InRange(LONG v, int count) { return v >= 0 && v < count; }

}  // namespace

const char* StateName(LONG state) { return InRange(state, kSessionStateCount) ? kStateNames[state] : "?"; }

const char* EventName(LONG event) { return InRange(event, kSessionEventCount) ? kEventNames[event] : "?"; }

SessionState Transition(LONG event, LONG current) {
  SessionState next = sInv;
  // Worked example: eLinkUp in sConnect reads kTable[3][2], which is sSession. eInv in sInv gives
  // sError.
  if (InRange(event, kSessionEventCount) && InRange(current, kSessionStateCount)) next = kTable[event][current];
  if (next == sInv) TraceError("BrennicServer::State oldstate=%s, event=%s", StateName(current), EventName(event));
  return next;
}

DWORD Deadline(DWORD ms) {
  if (ms == kNeverDeadline) return kNeverDeadline;
  // Capping ms keeps every real deadline within 100000 ticks of now, and Remaining depends on that
  // bound. The addition wraps as unsigned.
  DWORD deadline = GetTickCount() + (ms < kMaxDeadlineMs ? ms : kMaxDeadlineMs);
  // This keeps a computed deadline from looking like the never value.
  return deadline == kNeverDeadline ? kNeverDeadline + 1 : deadline;
}

DWORD Remaining(DWORD deadline) {
  if (deadline == kNeverDeadline) return kNeverDeadline;
  // Unsigned subtraction handles the wrap. With deadline 704 and tick 4294967000, d is 1000. Once
  // the tick reaches 800, d wraps above the cap and Remaining returns 0.
  DWORD d = deadline - GetTickCount();
  return d <= kMaxDeadlineMs ? d : 0;
}
