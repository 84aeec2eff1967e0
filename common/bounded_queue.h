// Bounded FIFO of message pointers: the session command queue, the data handler's
// event queue, the dispatch thread's recorder queue and the inbound IPC queue.
//
// Many producers, one consumer. A push is admitted while the count is at most the
// capacity, so a queue of capacity 2000 holds up to 2001 messages. PushAlways, for the
// owner's own messages that must not be lost (a session's link and scanner reports,
// its final release, the data handler's control commands), is admitted whatever the
// count; such messages are few, one per change of a link or a controller. A message belongs to the queue once a push succeeded; a refused push
// leaves it with the caller.
// Messages still queued when the queue is destroyed are deleted with Deleter.
//
// Order decides which queued message the consumer takes next (arrival order unless
// given, common/arrival_order.h); a push names the message's Order::Place.
#pragma once

#include <atomic>
#include <memory>

#include "common/arrival_order.h"
#include "platform/critical_section.h"
#include "platform/event.h"
#include "platform/hresult.h"

// Results of BoundedQueue::Wait.
enum QueueWaitResult : int {
  kQueueClosed = 0,    // closed, or woken with nothing queued, or the wait failed
  kQueueTimedOut = 1,  // nothing arrived within the time-out
  kQueueMessage = 2,   // *out holds the head message
};

template <class T, class Deleter = std::default_delete<T>, class Order = ArrivalOrder<T>>
class BoundedQueue {
 public:
  using Place = typename Order::Place;

  explicit BoundedQueue(size_t capacity) : capacity_(capacity), event_(CreateEvent(false, false)) {}
  ~BoundedQueue() {
    while (T* m = order_.TakeNext()) Deleter()(m);
    CloseHandle(event_);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // S_OK when queued; E_FAIL when closed or full (ownership stays with the caller).
  HRESULT Push(T* msg, Place place = {}) { return Append(msg, place, false); }
  // As Push, but a full queue takes it too: only a closed one refuses it.
  HRESULT PushAlways(T* msg, Place place = {}) { return Append(msg, place, true); }

  // Takes the next message in Order, waiting up to timeoutMs for one.
  int Wait(T** out, DWORD timeoutMs) {
    *out = nullptr;
    if (PopHead(out)) return kQueueMessage;
    if (closed_.load(std::memory_order_acquire)) return kQueueClosed;
    DWORD w = WaitForSingleObject(event_, timeoutMs);
    if (w == WAIT_OBJECT_0) return PopHead(out) ? kQueueMessage : kQueueClosed;
    if (w == WAIT_TIMEOUT) return kQueueTimedOut;
    return kQueueClosed;
  }

  // Refuses further pushes and wakes the consumer.
  void Close() {
    closed_.store(true, std::memory_order_release);
    SetEvent(event_);
  }

  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  size_t Count() {
    CriticalSectionLock lock(cs_);
    return order_.Size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  HRESULT Append(T* msg, Place place, bool beyondCapacity) {
    if (closed_.load(std::memory_order_acquire)) return E_FAIL;
    CriticalSectionLock lock(cs_);
    if (!beyondCapacity && order_.Size() > capacity_) return E_FAIL;
    order_.Add(msg, place);
    SetEvent(event_);
    return S_OK;
  }
  bool PopHead(T** out) {
    CriticalSectionLock lock(cs_);
    *out = order_.TakeNext();
    return *out != nullptr;
  }

  const size_t capacity_;
  CriticalSection cs_;  // guards order_
  Order order_;
  HANDLE event_;        // auto-reset; set by Push and Close
  std::atomic<bool> closed_{false};
};
