// ArrivalOrder: the order in which a BoundedQueue hands out its messages unless told
// otherwise: first come, first out.
//
// Threads: none of its own; the queue's lock guards it.
#pragma once

#include <cstddef>
#include <deque>

template <class T>
class ArrivalOrder {
 public:
  // Where a pushed message goes: always last.
  struct Place {};

  void Add(T* msg, Place /*place*/) { list_.push_back(msg); }
  // The head message, taken; nullptr when there is none.
  T* TakeNext() {
    if (list_.empty()) return nullptr;
    T* msg = list_.front();
    list_.pop_front();
    return msg;
  }
  size_t Size() const { return list_.size(); }

 private:
  std::deque<T*> list_;
};
