// The lock the clients starting a server share (beside the socket): another process
// that holds it and never lets go makes a start fail within the start's bound with a
// clear error, never hang; a symbolic link planted at its path is not followed.
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/timing.h"
#include "rpc/server_process_fixture.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A child process that holds an exclusive lock on a file until it is killed (by pid,
// when the object goes).
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls past fork.
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
      const char held = 'h';
      if (::write(ready[1], &held, 1) != 1) ::_exit(2);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    pollfd p{ready[0], POLLIN, 0};
    holding_ = pid_ > 0 && ::poll(&p, 1, rpc_test::kLongWaitMs) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool Holding() const { return holding_; }
  void Release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

struct Activation {
  bool connected = false;
  HRESULT hr = S_OK;
  std::string text;
};

Activation Activate() {
  Activation a;
  a.connected = rpc::ServerConnection(CLSID_Orrin, &a.hr) != nullptr;
  a.text = rpc::ActivationErrorText();
  return a;
}

class StartLockTest : public rpc_test::ServerProcessTest {
 protected:
  std::string LockPath() const { return (dir_.Path() / "s.sock.lock").string(); }
};

TEST_F(StartLockTest, AStartThatCannotTakeTheLockFailsWithinTheStartWait) {
  const ScopedTimeScale fast(20);
  LockHolder holder(LockPath());
  ASSERT_TRUE(holder.Holding());
  const int bound = static_cast<int>(Ms(timing::kServerStartWait));
  auto start = std::async(std::launch::async, Activate);
  const bool ended = start.wait_for(std::chrono::milliseconds(4 * bound)) == std::future_status::ready;
  holder.Release();  // a start that waits without bound goes on now, so that the test ends
  ASSERT_TRUE(ended) << "the start still waits for the lock after " << 4 * bound << " ms";
  const Activation a = start.get();
  if (a.connected) WatchServer();
  EXPECT_FALSE(a.connected);
  EXPECT_EQ(a.hr, rpc::kServerExecFailure);
  EXPECT_THAT(a.text, HasSubstr(LockPath()));
}

TEST_F(StartLockTest, ASymbolicLinkAtTheLockPathIsNotFollowed) {
  const fs::path target = dir_.Path() / "elsewhere";
  ASSERT_EQ(::symlink(target.c_str(), LockPath().c_str()), 0);
  const Activation a = Activate();
  if (a.connected) WatchServer();
  EXPECT_FALSE(fs::exists(target)) << "the lock was opened through the link";
  EXPECT_TRUE(fs::is_symlink(LockPath()));
  EXPECT_FALSE(a.connected);
  EXPECT_EQ(a.hr, rpc::kServerExecFailure);
  EXPECT_THAT(a.text, HasSubstr(LockPath()));
}

}  // namespace
