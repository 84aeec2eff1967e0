// A child process of the benchmarks: this executable started again with a switch of
// its own, talking in lines over its standard input and output. Closing its input
// tells it to end; the destructor waits for it.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/win_types.h"

namespace bench {

class ChildProcess {
 public:
  // Starts `self` with `args` (argv[1..]); throws when it cannot.
  ChildProcess(const std::string& self, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // The child's standard output, for its reports.
  FILE* Output() const { return output_; }
  // The next line the child writes, without its end; throws when the child ended.
  std::string ReadLine();
  // Writes `line` and a line end to the child's input.
  void WriteLine(const std::string& line);

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  FILE* output_ = nullptr;
};

// The child with `count` simulators (ServeIdleControllers); they stop when it is
// destroyed.
class ControllerProcess {
 public:
  ControllerProcess(const std::string& self, int count);
  // The next controller's "<port> <sysid>".
  std::pair<USHORT, std::string> Next();

 private:
  ChildProcess child_;
};

}  // namespace bench
