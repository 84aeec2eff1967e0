// CallAdmission: the calls of one client connection that the server has taken and
// not yet ended (running, or waiting for a call thread), against that connection's
// bounds: how many calls, how many bytes of them. The reading side admits each call
// before it hands it on; past a bound the connection's further calls wait, and the
// call whose end makes room again asks for them to go on. No client
// can so take every call thread, or the server's memory, from the others.
//
// Threads: Admit and Hold on the I/O loop thread (the only one that adds); End on
// the thread of the call that ended. Lock-free: the counts and the waiting flag are
// atomics, and Hold and End agree through the flag which of them resumes.
#pragma once

#include <atomic>
#include <cstddef>

namespace rpc {

class CallAdmission {
 public:
  CallAdmission(std::size_t maxCalls, std::size_t maxBytes);

  // Counts a call of `bytes` and says true when it fits the bounds; false, counting
  // nothing, when it must wait.
  bool Admit(std::size_t bytes);
  // After Admit said no for a call of `bytes`: marks the connection's frames as
  // waiting. False when calls ended meanwhile and the call fits now (admit it again);
  // true when the frames wait, and End will ask for the reading to go on.
  bool Hold(std::size_t bytes);
  // A call of `bytes` ended. True when the frames were waiting and may go on: the
  // caller has the reading resumed.
  bool End(std::size_t bytes);

  std::size_t Calls() const { return calls_.load(); }
  std::size_t MaxBytes() const { return maxBytes_; }
  std::size_t Bytes() const { return bytes_.load(); }

 private:
  bool Fits(std::size_t bytes) const;

  const std::size_t maxCalls_;
  const std::size_t maxBytes_;
  std::atomic<std::size_t> calls_{0};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<bool> waiting_{false};
};

}  // namespace rpc
