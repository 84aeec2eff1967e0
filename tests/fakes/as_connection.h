// For its scope, this thread serves calls as if they came from a client in another
// process over one connection: the objects it calls find that caller in their call
// context (CoGetCallContext), as the transport would install it. Tests act as two
// clients in one process by nesting or alternating these.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include "platform/call_context.h"

class AsConnection {
 public:
  explicit AsConnection(OwnerId connection, pid_t pid = 0)
      : caller_{connection, pid, ::getuid(), ::getgid(), {}}, context_(caller_, {}), scope_(&context_) {}
  AsConnection(const AsConnection&) = delete;
  AsConnection& operator=(const AsConnection&) = delete;

 private:
  CallerIdentity caller_;
  CallContext context_;
  ScopedCallContext scope_;
};
