// A server started on demand by activation, and watched until it listens.
//
// The registered executable runs as a process of its own, detached from the client:
// a grandchild in a session of its own (so it is nobody's zombie), with standard input
// from /dev/null, no signal blocked, and only the environment of server_environment.h.
// Its output is appended to $ROBBRENNIC_SERVER_LOG, which is made 0600 and never opened
// through a symbolic link; without a log it goes to a pipe that the starter reads
// until it lets go of the server, after which the server's output is lost as to
// /dev/null (SIGPIPE is ignored in the server, so a write there fails and nothing
// else happens).
//
// The starter holds a pidfd of the server: the intermediate child hands over the
// server's pid and waits until the starter has opened it, so the pid cannot have been
// reused meanwhile. A server that ends before listening is thus noticed at once, and
// its last words - the error lines it wrote - are at hand to tell the client why.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/hresult.h"

namespace rpc {

class ServerLaunch {
 public:
  ServerLaunch() = default;
  ~ServerLaunch();  // stops watching: the server runs on by itself
  ServerLaunch(const ServerLaunch&) = delete;
  ServerLaunch& operator=(const ServerLaunch&) = delete;

  // Starts exe; kServerExecFailure with *error when it could not be started.
  HRESULT Start(const std::string& exe, std::string* error);
  // Waits up to wait for the server to end, reading its output meanwhile; whether it
  // ended.
  bool Ended(std::chrono::milliseconds wait);
  // The server's last error lines (at most three, without their "Error: "), or its
  // last line when it wrote no error line; empty when it wrote nothing.
  std::string LastWords();

 private:
  HRESULT OpenOutput(int* out, std::string* error);
  void ReadOutput();

  int pidFd_ = -1;
  int log_ = -1;        // the server's log, when it has one
  off_t logStart_ = 0;  // where the server's own lines begin in it
  int output_ = -1;     // the pipe from the server's output, when it has no log
  std::string captured_;  // the end of what came through the pipe
};

}  // namespace rpc
