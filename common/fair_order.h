// FairOrder: the order in which a session's command queue hands out its records. The
// owners (client connections, OwnerId) take turns: one record of each owner that has
// records waiting, then the next round; an owner's records come out in the order they
// came in. An owner that had nothing waiting joins the turns last. So one client's
// thousand records hold another client's record back by one of them, not by all.
//
// A record placed as a fence keeps its place among everybody's: every record that came
// before it is taken before it, every record that came after it is taken after it.
// Between two fences the owners take turns.
//
// Threads: none of its own; the queue's lock guards it.
#pragma once

#include <cstddef>
#include <deque>
#include <unordered_map>

#include "platform/call_context.h"

template <class T>
class FairOrder {
 public:
  // Where a pushed message goes: in its owner's turn, or, as a fence, after all that
  // came before it.
  struct Place {
    OwnerId owner = kInProcessOwner;
    bool fence = false;
  };

  void Add(T* msg, Place place) {
    Stretch& open = stretches_.back();
    if (place.fence) {
      open.fence = msg;
      stretches_.emplace_back();
    } else {
      std::deque<T*>& line = open.lines[place.owner];
      if (line.empty()) open.turns.push_back(place.owner);
      line.push_back(msg);
    }
    ++size_;
  }

  // The next record, taken; nullptr when there is none.
  T* TakeNext() {
    Stretch& first = stretches_.front();
    if (!first.turns.empty()) return TakeTurn(first);
    T* fence = first.fence;
    if (!fence) return nullptr;  // only the open stretch has no fence: nothing queued
    stretches_.pop_front();
    --size_;
    return fence;
  }

  size_t Size() const { return size_; }

 private:
  // The records between two fences, and the fence that ends them (none for the last,
  // open one, where new records go).
  struct Stretch {
    std::unordered_map<OwnerId, std::deque<T*>> lines;  // owners with records waiting
    std::deque<OwnerId> turns;                          // those owners, the next first
    T* fence = nullptr;
  };

  T* TakeTurn(Stretch& stretch) {
    const OwnerId owner = stretch.turns.front();
    stretch.turns.pop_front();
    auto line = stretch.lines.find(owner);
    T* msg = line->second.front();
    line->second.pop_front();
    if (line->second.empty())
      stretch.lines.erase(line);
    else
      stretch.turns.push_back(owner);
    --size_;
    return msg;
  }

  std::deque<Stretch> stretches_{1};  // never empty
  size_t size_ = 0;                   // records and fences
};
