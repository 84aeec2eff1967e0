// DeliveryThread: the thread on which a fake component makes its outgoing calls
// (status reports, event buffers, scanner notifications, completions), in the order
// they were handed over, as an outside component calls back on threads of its own.
// The destructor runs what is still queued, then joins.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "platform/hresult.h"
#include "platform/win_types.h"

class DeliveryThread {
 public:
  DeliveryThread();
  ~DeliveryThread();
  DeliveryThread(const DeliveryThread&) = delete;
  DeliveryThread& operator=(const DeliveryThread&) = delete;

  // Queues task and returns at once.
  void Post(std::function<void()> task);
  // Runs task on the thread and returns its result; on the thread itself it runs
  // inline. An exception out of task gives E_UNEXPECTED.
  HRESULT Call(std::function<HRESULT()> task);
  // True once everything posted so far has run; false after timeoutMs.
  bool WaitIdle(DWORD timeoutMs);
  std::thread::id Id() const { return thread_.get_id(); }

 private:
  struct State;
  static void Loop(std::shared_ptr<State> state);

  // Shared with the thread, so that a fake released by one of its own tasks ends
  // the loop without the thread touching the destroyed object.
  std::shared_ptr<State> state_;
  std::thread thread_;
};
