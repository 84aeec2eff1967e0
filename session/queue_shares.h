// QueueShares: how many records each client connection has in a session's command
// queue, so that no client takes the queue from the others. Records of the session
// itself and of callers in this process (owner 0) are not counted.
//
// Threads: any; its own mutex, a leaf lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

class QueueShares {
 public:
  explicit QueueShares(size_t perOwner) : perOwner_(perOwner) {}

  // Counts one more record of owner; false, with nothing counted, when owner has its
  // share queued already.
  bool TryTake(std::uint64_t owner);
  // One record of owner has left the queue.
  void Give(std::uint64_t owner);

 private:
  const size_t perOwner_;
  std::mutex lock_;  // guards held_
  std::unordered_map<std::uint64_t, size_t> held_;  // owners with records queued
};
