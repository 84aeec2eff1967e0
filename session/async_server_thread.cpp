#include "session/async_server_thread.h"

#include "common/status_codes.h"
#include "common/timing.h"
#include "common/trace.h"
#include "platform/apartment.h"
#include "session/RobAsyncServer.h"

void ReleaseCallback(CommandMessage* msg) {
  if (IUnknown* callback = msg->inParams.pCallback) {
    msg->inParams.pCallback = nullptr;
    callback->Release();
  }
}

void ReleaseSink(CommandMessage* msg) {
  if (IUnknown* sink = msg->eventParams.pSink) {
    msg->eventParams.pSink = nullptr;
    sink->Release();
  }
}

void DiscardMessage(CommandMessage* msg) {
  if (!msg) return;
  ReleaseCallback(msg);
  ReleaseSink(msg);
  delete msg;
}

CAsynchServerThread::CAsynchServerThread(CAsyncServer* session) : session_(session) {}

HRESULT CAsynchServerThread::Insert(CommandMessage* msg) {
  if (!shares_.TryTake(msg->owner)) return ROB_E_QUEUE_SHARE;
  msg->shareCounted = true;
  const HRESULT hr = queue_.Push(msg, {msg->owner});
  if (FAILED(hr)) {
    msg->shareCounted = false;
    shares_.Give(msg->owner);
  }
  return hr;
}

// The session's own messages (link and scanner reports, the connect and disconnect
// events, the final release) keep their place among everybody's: a client's record
// queued after a report must find the state the report made (a GET right after its
// Connect needs the link's report of the link up), and the final release comes after
// every record queued before it. A gone client's record only follows that client's
// own, and takes its turn.
HRESULT CAsynchServerThread::InsertAlways(CommandMessage* msg) {
  return queue_.PushAlways(msg, {msg->owner, msg->owner == kInProcessOwner});
}

int CAsynchServerThread::WaitForMessage(CommandMessage** out, DWORD timeoutMs) {
  const int result = queue_.Wait(out, timeoutMs);
  if (result == kQueueMessage && (*out)->shareCounted) shares_.Give((*out)->owner);
  return result;
}

// The queue must outlive the loop that waits on it, so the thread is waited for here,
// before the members go; the base's own wait then finds it ended. A worker stuck in a
// handler beyond this wait is left running, as the thread base documents.
CAsynchServerThread::~CAsynchServerThread() {
  Stop();
  if (Handle()) WaitForSingleObject(Handle(), Ms(timing::kThreadDestructorWait));
}

void CAsynchServerThread::Run(bool stopWhenIdle) {
  SetRunPhase(kRunning);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  session_->BeginWork();

  bool running = true;
  while (running) {
    CommandMessage* msg = nullptr;
    bool teardownDone = false;
    // States change only here, by a message or by supervision, so a session whose
    // supervision has nothing to do waits for its next message without a limit.
    const bool passes = stopWhenIdle || session_->SupervisionNeedsPasses();
    switch (WaitForMessage(&msg, passes ? Ms(timing::kWorkerPass) : INFINITE)) {
      case kQueueClosed:
        if (StopRequested()) running = false;
        break;
      case kQueueTimedOut:
        if (StopRequested() || stopWhenIdle) running = false;
        break;
      case kQueueMessage:
        if (StopRequested()) {
          running = false;  // dropped unhandled below
        } else {
          teardownDone = msg->code == CAS_FINALRELEASE;
          session_->HandleMessage(msg);
        }
        break;
      default:
        TraceError("CAsynchServerThread::Run No such type (2)");
        break;
    }
    DiscardMessage(msg);
    // After the teardown the session is being destroyed: no supervision may start a
    // reconnect on it any more.
    if (teardownDone) break;
    session_->Supervise();
  }

  CoUninitialize();
  SetRunPhase(kFinished);
  Unregister();
}
