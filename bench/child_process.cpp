/*
 * Starts this executable again as a child joined by two pipes: the parent writes lines to the
 * child's standard input and reads its standard output through a stdio stream. The constructor
 * throws through Require when the pipes, the spawn or fdopen fail. The destructor closes the
 * child's input, which makes it end, then reaps it with waitpid. ControllerProcess is one such
 * child and parses its "<port> <sysid>" reports straight from that stream.
 */
#include "bench/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/benchmarks.h"

extern char** environ;

namespace bench {

ChildProcess::ChildProcess(const std::string& self, const std::vector<std::string>& args) {
  int toChild[2];
  int fromChild[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child, while the dup2 actions still put the
  // child's ends on its descriptors 0 and 1, because a dup2 copy does not carry the flag.
  Require(pipe2(toChild, O_CLOEXEC) == 0 && pipe2(fromChild, O_CLOEXEC) == 0, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  std::vector<char*> argv = {const_cast<char*>(self.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copies of the child's ends closed, closing input_ gives the child end of
  // file, and the child's exit gives ReadLine EOF.
  close(toChild[0]);
  close(fromChild[1]);
  input_ = toChild[1];
  output_ = fdopen(fromChild[0], "r");
  Require(spawned == 0 && output_, "cannot start a child process");
}

ChildProcess::~ChildProcess() {
  close(input_);  // the child ends when its input does
  if (output_) fclose(output_);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::string ChildProcess::ReadLine() {
  std::string line;
  for (int c; (c = std::fgetc(output_)) != EOF;) {
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
  Require(false, "a child process ended early");
  return line;
}

void ChildProcess::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  Require(write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "a child process ended early");
}

ControllerProcess::ControllerProcess(const std::string& self, int count)
    : child_(self, {kServeControllersSwitch, std::to_string(count)}) {}

std::pair<USHORT, std::string> ControllerProcess::Next() {
  unsigned port = 0;
  char sysid[64] = {};
  Require(std::fscanf(child_.Output(), "%u %63s", &port, sysid) == 2, "the controller process did not report");
  return {static_cast<USHORT>(port), sysid};
}

}  // namespace bench
