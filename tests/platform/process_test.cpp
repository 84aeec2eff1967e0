#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"

TEST(Process, CurrentProcessIsItselfAndAlive) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
  EXPECT_TRUE(IsProcessAlive(GetCurrentProcessId()));
  EXPECT_TRUE(IsProcessAlive(static_cast<DWORD>(::getppid())));
  EXPECT_TRUE(IsProcessAlive(1));  // every pid namespace has an init
}

// As GetProcessVersion's 0, id 0 names the calling process: a client that passes it
// names no other process whose end could be seen.
TEST(Process, IdZeroIsTheCallingProcessAndAlive) { EXPECT_TRUE(IsProcessAlive(0)); }

TEST(Process, IdsThatNameNoSingleProcessAreNotAlive) {
  // Once cast to pid_t, these would address process groups or every process; kill()
  // would then succeed for them.
  for (DWORD pid : {DWORD{0x7FFFFFF0}, DWORD{0x80000000}, DWORD{0xFFFFFFFF}, DWORD{0xFFFFFFFE}}) {
    EXPECT_FALSE(IsProcessAlive(pid)) << std::hex << pid;
  }
}

TEST(Process, ExitedChildIsAliveUntilReapedThenGone) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);

  // Wait for the exit without reaping: a zombie still answers kill(pid, 0).
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(IsProcessAlive(static_cast<DWORD>(child)));

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(IsProcessAlive(static_cast<DWORD>(child)));
}
