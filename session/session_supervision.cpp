// The session's state machine at work: the commands that raise events, the
// connection-state notification, and the supervision after every worker pass.
// Worker thread only; supervision_ and the state need no lock.
#include "common/timing.h"
#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "platform/codepage.h"
#include "platform/filetime.h"
#include "session/RobAsyncServer.h"
#include "session/async_server_thread.h"

namespace {

// Idle passes in sNetscanWait between two scanner checks: the check runs when the
// counter was above this before its increment.
constexpr DWORD kScannerPollPasses = 50;

}  // namespace

void CAsyncServer::BeginWork() {
  supervision_.reconnectDeadline = Deadline(Ms(timing::kReconnectDeadline));
  worker_->SetState(sInit);
  ApplyEvent(eInit);
}

void CAsyncServer::ApplyEvent(SessionEvent event) { worker_->SetState(Transition(event, worker_->State())); }

void CAsyncServer::RunStateCommand(DWORD code) {
  ISessionDataHandler* handler = components_.dataHandler;
  switch (code) {
    case CAS_CONNECT_EVENT:
      ApplyEvent(eConnect);
      break;
    case CAS_DISCONNECT_EVENT:
      ApplyEvent(eDisconnect);
      break;
    case CAS_LINK_UP:
      GetAndSetFtpUserNameAndPassword();
      ApplyEvent(eLinkUp);
      if (State() == sSession) {
        supervision_.sessionReached = true;
        supervision_.scannerRefreshPending = true;
        ResubscribeAll();
      }
      supervision_.lastLinkReport = SupervisionState::kUp;
      break;
    case CAS_LINK_DOWN:
    case CAS_COMMUNICATION_ERROR:
      if (State() == sSession && handler) handler->InvalidateAllSubscriptions();
      if (State() != sNetscanWait) NotifyConnectionState(3);
      ApplyEvent(eLinkDown);
      // A communication error keeps the deadline: one that has passed lets the very
      // next pass reconnect.
      if (code == CAS_LINK_DOWN) supervision_.reconnectDeadline = Deadline(Ms(timing::kReconnectDeadline));
      supervision_.lastLinkReport = SupervisionState::kDown;
      break;
    case CAS_ASHLINK_DISCONNECT:
      ApplyEvent(eAshlinkDiscon);
      supervision_.lastLinkReport = SupervisionState::kDown;
      break;
    case CAS_NETSCAN_LOST_CONNECTION:
      NotifyConnectionState(2);
      if (State() == sSession && handler) handler->InvalidateAllSubscriptions();
      ApplyEvent(eNSCtrlLost);
      supervision_.reconnectDeadline = Deadline(Ms(timing::kReconnectDeadline));
      if (TraceOn(kTraceSession))
        Trace("CAsyncServer::Run Netscan lost %s this=0x%x\n", Utf8(IpAddress()).c_str(), TraceAddress(worker_.get()));
      InternalDisconnect();
      supervision_.scannerRefreshPending = false;
      break;
    case CAS_NETSCAN_GOT_CONNECTION:
      if (State() == sNetscanWait && IsSystemIdValid() == 1) {
        ApplyEvent(eNSCtrlValid);
        supervision_.reconnectDeadline = Deadline(0);
      }
      break;
    default:
      break;
  }
}

// Events are recorded rather than delivered while the subscriptions are made again, so
// that clients hear CONNECTED before the first event of the new session. A failing
// step does not stop the session.
void CAsyncServer::ResubscribeAll() {
  ISessionDataHandler* handler = components_.dataHandler;
  if (handler) handler->PushCommandOntoEventMsgQ(true);
  if (handler) handler->ReEstablishAllMadeSubscriptions();
  NotifyConnectionState(0);
  if (handler) handler->PushCommandOntoEventMsgQ(false);
}

// kind: 0 connected, 1 disconnected, 2 link down, 3 connection error; these are the
// link status codes that InvokeAll turns into CONNECTED, NOTCONNECTED and E_CONNECT.
void CAsyncServer::NotifyConnectionState(int kind) {
  FILETIME now;
  CoFileTimeNow(&now);
  ctrlSubscribers_.InvokeAll(static_cast<DWORD>(kind), &now);
  if (kind == 0) return;

  // Every IPC slot of the session goes with the controller, whichever process has it.
  CloseAllIpcSlots();
}

void CAsyncServer::Supervise() {
  SupervisionState& sv = supervision_;
  const LONG state = State();
  // An undefined transition is mended on the next pass, before the first session as
  // well: a report that has no transition there (a scanner loss in sInit, the link's
  // disconnect report in sConnect) would otherwise keep the session from sSession, and
  // refuse every request, for as long as it lives. From sError the link's next up
  // report leads into the session.
  if (state == sInv) {
    sv.reconnectDeadline = Deadline(Ms(timing::kReconnectDeadline));
    ApplyEvent(eInv);
    return;
  }
  if (!sv.sessionReached) return;

  if (state == sError && sv.lastLinkReport == SupervisionState::kDown) {
    if (Remaining(sv.reconnectDeadline) != 0) return;
    if (sv.scannerRefreshPending) RefreshNetscan();
    sv.scannerRefreshPending = false;
    if (SUCCEEDED(Reconnect())) ApplyEvent(eReconnect);
    sv.reconnectDeadline = Deadline(Ms(timing::kReconnectDeadline));
  } else if (state == sNetscanWait) {
    if (sv.scannerRefreshPending) {
      RefreshNetscan();
      RunSupervisionCheck();
    } else if (sv.scannerPollCounter++ > kScannerPollPasses) {
      RunSupervisionCheck();
    }
  }
}

bool CAsyncServer::SupervisionNeedsPasses() const {
  const LONG state = State();
  if (state == sInv) return true;
  return supervision_.sessionReached && (state == sError || state == sNetscanWait);
}

// Is the controller the scanner sees again the one this session belongs to?
void CAsyncServer::RunSupervisionCheck() {
  if (IsSystemIdValid() == 1) {
    ApplyEvent(eNSCtrlValid);
    supervision_.reconnectDeadline = Deadline(0);
  }
  supervision_.scannerPollCounter = 1;
  supervision_.scannerRefreshPending = false;
}
