// The call context: who is asking, for the call this thread is serving. The transport
// sets one around every call and one-way message it serves for a process on the other
// end of a connection; a caller in this process has none. It stands for COM's call
// context (CoGetCallContext, CoQueryClientBlanket): an object asks it who its caller
// is instead of believing what the caller says of itself.
//
// What it holds:
//   - the caller's credentials as the kernel gave them when it connected (pid, user,
//     primary and supplementary groups); the pid is for display only, since it can be
//     reused while the connection lives;
//   - the connection's id, unique in this process for its whole life: the owner of
//     every handle (cookie, slot, count, lock) the caller makes;
//   - the open file descriptors that came with the call (a client's local file,
//     opened with the client's own rights), owned by the context until taken.
//
// Threads: a context belongs to the thread serving the call; it is installed and
// removed by ScopedCallContext on that thread and never shared.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

struct CallerIdentity {
  std::uint64_t connection = 0;  // never 0 for a caller in another process
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups

  // True when the caller's primary or a supplementary group is gid.
  bool InGroup(gid_t gid) const;
};

class CallContext {
 public:
  CallContext(const CallerIdentity& caller, std::vector<int> descriptors);
  ~CallContext();  // closes every descriptor not taken
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  const CallerIdentity& Caller() const { return caller_; }
  // The next descriptor that came with the call, in the order the caller attached
  // them; the caller of TakeDescriptor owns it from now on. -1 when none is left.
  int TakeDescriptor();

 private:
  const CallerIdentity& caller_;
  std::vector<int> descriptors_;
  std::size_t next_ = 0;
};

// The context of the call this thread serves; null when the caller is in this process.
CallContext* CoGetCallContext();

// Who owns a client handle (a connect count, a cookie, a slot, a module lock): the
// connection of the client that made it. Every caller in this process is one owner, 0.
using OwnerId = std::uint64_t;
constexpr OwnerId kInProcessOwner = 0;
// The owner for what the call this thread serves makes or gives back.
OwnerId CurrentCallOwner();

// Installs a context on this thread for its scope (nesting restores the outer one).
class ScopedCallContext {
 public:
  explicit ScopedCallContext(CallContext* context);
  ~ScopedCallContext();
  ScopedCallContext(const ScopedCallContext&) = delete;
  ScopedCallContext& operator=(const ScopedCallContext&) = delete;

 private:
  CallContext* const outer_;
};
