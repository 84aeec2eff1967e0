// The end of a component that runs a worker thread of its own (network scanner, file
// transfer). Its last reference may go on that very thread: a client's callback or
// sink releasing it from inside the call the worker is making. The destructor joins
// the worker, which a thread cannot do to itself; there a short-lived thread does
// the deleting, while the worker returns from the call, sees the stop and ends.
#pragma once

#include <system_error>
#include <thread>

#include "common/trace.h"

// Called by T::Release when the count reaches 0. T befriends it.
template <class T>
void DeleteComponent(T* object, std::thread::id worker) {
  if (std::this_thread::get_id() != worker) {
    delete object;
    return;
  }
  try {
    std::thread([object] { delete object; }).detach();
  } catch (const std::system_error&) {
    TraceError("a component released on its own thread stays: no thread to end it on");
  }
}
