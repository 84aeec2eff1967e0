#include "eventdb/event_dispatch_thread.h"

#include <atomic>
#include <new>
#include <vector>

#include "common/timing.h"
#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "eventdb/db_object.h"
#include "eventdb/meventdb.h"
#include "platform/apartment.h"

namespace {

// One heartbeat line every this many passes, counted over all dispatch threads.
constexpr unsigned kHeartbeatPasses = 20;
std::atomic<unsigned> g_passes{0};

// The time-out of the UNSUBSCRIBE sent for a client that is gone.
constexpr ULONG kFailedClientTimeOut = 1000;

}  // namespace

std::unique_ptr<CEventMsg> CEventMsg::Create(DWORD type, ULONG eventId, const OLECHAR* data, ULONG length,
                                             const FILETIME& time, LONG status) {
  std::unique_ptr<CEventMsg> msg(new (std::nothrow) CEventMsg());
  if (!msg) return nullptr;
  msg->data = CComBSTR::Attach(SysAllocStringLen(data, length));
  if (!msg->data) return nullptr;
  msg->type = type;
  msg->eventId = eventId;
  msg->length = length;
  msg->time = time;
  msg->status = status;
  return msg;
}

CEventMsgDispatchThread::CEventMsgDispatchThread(CBrennicDataHndl* handler, EventMsgQueue* queue)
    : queue_(queue), handler_(handler) {
  if (Start(u"CEventMsgDispatchThread") != 0) TraceError("CEventMsgDispatchThread could not start its thread");
}

// The stop request is looked at only when a take finds nothing, so everything still
// queued is worked off first.
//
// An idle pass has nothing to do unless a stop is pending: failed clients are
// unsubscribed right after the delivery that found them, and the handler closes the
// queue when it stops the thread, which wakes the take. So the take waits without a
// limit, and a server with many idle sessions does not wake every thread twice a
// second. It keeps the pass while the heartbeat trace is on (which counts passes) and
// when Run is to stop at the first idle pass.
DWORD CEventMsgDispatchThread::PassWait(bool stopWhenIdle) {
  return stopWhenIdle || TraceOn(kTraceWorker) ? Ms(timing::kDispatchPass) : INFINITE;
}

void CEventMsgDispatchThread::Run(bool stopWhenIdle) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  SetRunPhase(kRunning);
  EventMsgQueue recorder(kRecorderLimit);

  bool running = true;
  while (running) {
    TraceHeartbeat();
    CEventMsg* raw = nullptr;
    switch (queue_->Wait(&raw, PassWait(stopWhenIdle))) {
      case kQueueClosed:
        if (StopRequested()) running = false;
        break;
      case kQueueTimedOut:
        if (StopRequested() || stopWhenIdle) running = false;
        UnsubscribeFailedClients(running);
        break;
      case kQueueMessage:
        HandleEntry(std::unique_ptr<CEventMsg>(raw), recorder);
        break;
      default:
        break;
    }
  }

  CoUninitialize();
  SetRunPhase(kFinished);
  Unregister();
}

void CEventMsgDispatchThread::TraceHeartbeat() const {
  if (!TraceOn(kTraceWorker)) return;
  if (g_passes.fetch_add(1) % kHeartbeatPasses == 0) Trace("CEventMsgDispatchThread::Run 0x%x\n", TraceAddress(this));
}

void CEventMsgDispatchThread::HandleEntry(std::unique_ptr<CEventMsg> msg, EventMsgQueue& recorder) {
  const unsigned self = TraceAddress(this);
  switch (msg->type) {
    case CEventMsg::kEvent:
      if (TraceOn(kTraceConnectionState))
        Trace("EventUpdate() evid=0x%x evstat=0x%x dta=%s dtalen=%d this=0x%x\n", static_cast<unsigned>(msg->eventId),
              static_cast<unsigned>(msg->status), DataForTrace(msg->data, msg->length).c_str(),
              static_cast<int>(msg->length), self);
      if (handler_->CallbacksDisabled())
        Record(std::move(msg), recorder);
      else
        Deliver(*msg);
      break;
    case CEventMsg::kDisableCallbacks:
      if (TraceOn(kTraceConnectionState)) Trace("Disable invoke event callbacks this=0x%x\n", self);
      handler_->SetCallbacksDisabled(true);
      break;
    case CEventMsg::kEnableCallbacks:
      EnableCallbacks(recorder);
      break;
    default:
      break;
  }
}

// The entry itself is kept for the replay: nothing needs to be copied, so only a full
// recorder can lose it.
void CEventMsgDispatchThread::Record(std::unique_ptr<CEventMsg> msg, EventMsgQueue& recorder) const {
  if (FAILED(recorder.Push(msg.get()))) {
    Trace("Could not push event onto DisabledEventRecorderMsgQ");
    return;
  }
  msg.release();  // the recorder owns it now
}

void CEventMsgDispatchThread::EnableCallbacks(EventMsgQueue& recorder) {
  if (TraceOn(kTraceConnectionState))
    Trace("Enable invoke event callbacks recorded events=%d this=0x%x\n", static_cast<int>(recorder.Count()),
          TraceAddress(this));
  handler_->SetCallbacksDisabled(false);
  CEventMsg* raw = nullptr;
  while (recorder.Wait(&raw, 0) == kQueueMessage) {
    const std::unique_ptr<CEventMsg> recorded(raw);
    Deliver(*recorded);
  }
  handler_->InvokeAllCallbacksForAllInvalidObjects();
}

void CEventMsgDispatchThread::Deliver(const CEventMsg& msg) {
  handler_->ApplyQueuedEvent(msg);
  UnsubscribeFailedClients(true);
}

// Clients are unsubscribed without a callback to complete; the last subscriber of an
// item takes the controller's subscription with it.
void CEventMsgDispatchThread::UnsubscribeFailedClients(bool unsubscribe) {
  const std::vector<DWORD> cookies = handler_->TakeFailedClients();
  if (!unsubscribe) return;
  GUID iid = IID_IUnknown;
  for (DWORD cookie : cookies) {
    RobInParams params{&iid, nullptr, RobCallType::Async, kFailedClientTimeOut, TraceAddress(this), 0, 0};
    handler_->DropSubscription(&params, cookie);
  }
}
