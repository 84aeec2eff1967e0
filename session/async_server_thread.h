// CAsynchServerThread: the session's worker. It takes command messages from the
// session's bounded queue one by one, the clients' in turn (common/fair_order.h), has
// the session handle each, and runs the session's supervision after every pass.
#pragma once

#include <atomic>

#include "common/bounded_queue.h"
#include "common/fair_order.h"
#include "common/thread_base.h"
#include "session/command_message.h"
#include "common/owner_quota.h"
#include "session/session_state.h"

class CAsyncServer;

// Release the reference the producer took on the client's callback (sink) and null
// the message's copy, so that nothing releases it twice.
void ReleaseCallback(CommandMessage* msg);
void ReleaseSink(CommandMessage* msg);

// Frees a message that leaves the worker. A message dropped unhandled (stop requested,
// the teardown's wait, or still queued when the queue goes) carries the references its
// producer took on the client's callback and sink; they are released here. A handled
// message has already had its references released and nulled by the session.
void DiscardMessage(CommandMessage* msg);
struct DiscardCommandMessage {
  void operator()(CommandMessage* msg) const { DiscardMessage(msg); }
};

class CAsynchServerThread : public CThread {
 public:
  static constexpr size_t kQueueCapacity = 2000;
  // The records one client connection may have queued: half the queue, so that the
  // others always find room.
  static constexpr size_t kQueueSharePerClient = kQueueCapacity / 2;

  explicit CAsynchServerThread(CAsyncServer* session);
  // Stop request, close the queue and wait for the thread; only then the queue goes
  // (the base then finds the thread ended).
  ~CAsynchServerThread() override;

  void Run(bool stopWhenIdle) override;
  // Stop request, and the queue closed: a worker waiting for its next message wakes
  // and ends; what is still queued is dropped unhandled.
  void Stop() {
    RequestStop();
    queue_.Close();
  }

  // S_OK when queued (the queue owns msg), E_FAIL when closed or full,
  // ROB_E_QUEUE_SHARE when msg's owner has kQueueSharePerClient records queued.
  HRESULT Insert(CommandMessage* msg);
  // As Insert, beyond the capacity too: E_FAIL only when closed. For the session's
  // own messages, which no share counts, and a gone client's last record.
  HRESULT InsertAlways(CommandMessage* msg);
  // The queue's wait (2 message / 1 time-out / 0 closed); the worker-side teardown
  // uses it while it waits for the link's disconnect report.
  int WaitForMessage(CommandMessage** out, DWORD timeoutMs);

  // The session state: written only by this thread, read anywhere without a lock.
  LONG State() const { return state_.load(std::memory_order_relaxed); }
  void SetState(LONG state) { state_.store(state, std::memory_order_relaxed); }

 private:
  CAsyncServer* session_;
  std::atomic<LONG> state_{sInit};
  // A message's owner is counted from its Insert until the worker takes it.
  OwnerQuota shares_{kQueueSharePerClient};
  BoundedQueue<CommandMessage, DiscardCommandMessage, FairOrder<CommandMessage>> queue_{kQueueCapacity};
};
