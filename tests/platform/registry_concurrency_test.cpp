// Writers in several processes and threads share keys: no update may be lost,
// and readers never see a half-written values file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/scoped_env.h"
#include "platform/registry.h"

namespace fs = std::filesystem;

namespace {

// Fixture that gives each test a fresh temporary directory and points ROBBRENNIC_REGISTRY at it.
// The ScopedEnv is held in an optional so SetUp can create it only after the directory is
// confirmed to exist. TearDown resets it before any fixture member is destroyed.
class RegistryConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.Path().empty());
    registry_.emplace("ROBBRENNIC_REGISTRY", dir_.string());
  }
  void TearDown() override { registry_.reset(); }

  ScopedTempDir temp_{"registry_concurrency_test"};
  // dir_ is read from temp_ during construction, so temp_ must stay declared above it; members are
  // initialised in declaration order.
  const fs::path dir_ = temp_.Path();
  std::optional<ScopedEnv> registry_;
};

// Builds an ASCII name such as Name(2, 15) == u"w2_15" and widens it one byte to one unit, which
// is exact only because every character is ASCII.
std::u16string Name(int writer, int i) {
  std::string s = "w" + std::to_string(writer) + "_" + std::to_string(i);
  return std::u16string(s.begin(), s.end());
}

// Every writer w has set values w_0 .. w_(n-1) to i * 1000 + w.
void ExpectAllValues(const char16_t* subkey, int writers, int perWriter) {
  // Counts every wrong or unreadable value instead of failing on each one, so one expectation
  // reports the total. For writer 2 and index 3 the expected DWORD is 3 * 1000 + 2 = 3002.
  int missing = 0;
  for (int w = 0; w < writers; ++w) {
    for (int i = 0; i < perWriter; ++i) {
      DWORD d = 0;
      LONG r = RegGetDword(HKEY_LOCAL_MACHINE, subkey, Name(w, i).c_str(), &d);
      if (r != ERROR_SUCCESS || d != static_cast<DWORD>(i * 1000 + w)) ++missing;
    }
  }
  EXPECT_EQ(missing, 0) << "of " << writers * perWriter << " values";
}

// Reads the anchor value once; a torn or lost rewrite of the file would drop it.
void CheckAnchor(const char16_t* subkey, int* failures) {
  std::u16string s;
  LONG r = RegGetString(HKEY_LOCAL_MACHINE, subkey, u"anchor", &s);
  if (r != ERROR_SUCCESS || s != u"present") ++*failures;
}

TEST_F(RegistryConcurrencyTest, ProcessesWritingOneKeyLoseNoUpdate) {
  constexpr int kChildren = 3;
  constexpr int kPerChild = 200;
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"Software\\Race", u"anchor", u"present"), ERROR_SUCCESS);

  // The children wait on a pipe so that they start writing together.
  int gate[2];
  // Each child closes its copy of the write end, so read() blocks until the parent closes the last
  // write end; read() then returns 0 at end of file and every child starts at once.
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      // Only a negative return, such as an interrupted call, repeats the read; end of file ends
      // the wait.
      while (::read(gate[0], &byte, 1) < 0) {
      }
      for (int i = 0; i < kPerChild; ++i) {
        // A child exits with status 1 on its first failed write, and the parent reports that
        // status.
        if (RegSetDword(HKEY_LOCAL_MACHINE, u"Software\\Race", Name(c, i).c_str(), i * 1000 + c) != ERROR_SUCCESS) {
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // opens the gate

  // Read while they write, until all have ended.
  int anchorFailures = 0, reads = 0;
  size_t running = children.size();
  std::vector<int> statuses;
  // Polling with WNOHANG between anchor reads makes the reads overlap the writes instead of
  // waiting for all children first. A reaped pid is set to -1 so it is never waited on twice.
  while (running > 0) {
    CheckAnchor(u"Software\\Race", &anchorFailures);
    ++reads;
    for (pid_t& pid : children) {
      int status;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        statuses.push_back(status);
        pid = -1;
        --running;
      }
    }
  }
  for (int status : statuses) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_EQ(anchorFailures, 0) << "of " << reads << " reads";
  ExpectAllValues(u"Software\\Race", kChildren, kPerChild);
  // One more anchor read after every writer has finished checks the final file as well as the
  // intermediate ones.
  CheckAnchor(u"Software\\Race", &anchorFailures);
  EXPECT_EQ(anchorFailures, 0);
}

TEST_F(RegistryConcurrencyTest, ThreadsWritingOneKeyLoseNoUpdate) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"Race", u"anchor", u"present"), ERROR_SUCCESS);

  std::atomic<int> ready{0};
  std::atomic<int> writeFailures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes before the thread runs.
    writers.emplace_back([&, t] {
      // Half the writers keep one handle, half go through the conveniences.
      HKEY key = nullptr;
      // Even-numbered threads open the key as "RACE" to check that key names ignore case. If the
      // open fails, key stays null and the thread falls back to the convenience call, so its
      // values are still written.
      if (t % 2 == 0 && RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"RACE", &key) != ERROR_SUCCESS) ++writeFailures;
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        DWORD v = static_cast<DWORD>(i * 1000 + t);
        // A REG_DWORD must be written with exactly 4 bytes of data.
        LONG r = key ? RegSetValueEx(key, Name(t, i).c_str(), REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4)
                     : RegSetDword(HKEY_LOCAL_MACHINE, u"Race", Name(t, i).c_str(), v);
        if (r != ERROR_SUCCESS) ++writeFailures;
      }
      if (key) RegCloseKey(key);
    });
  }
  int anchorFailures = 0;
  // The reader waits on the same barrier so its reads fall inside the write burst. anchorFailures
  // is a plain int because only this thread changes it, and it is read after join().
  std::thread reader([&] {
    while (ready.load() < kThreads) std::this_thread::yield();
    for (int i = 0; i < 200; ++i) CheckAnchor(u"Race", &anchorFailures);
  });
  for (auto& w : writers) w.join();
  reader.join();
  EXPECT_EQ(writeFailures.load(), 0);
  EXPECT_EQ(anchorFailures, 0);
  ExpectAllValues(u"Race", kThreads, kPerThread);
}

TEST_F(RegistryConcurrencyTest, DeletingAKeyWhileOthersWriteAndReadItStaysConsistent) {
  constexpr int kWrites = 150;
  std::atomic<bool> writing{true};
  std::atomic<int> unexpected{0};
  std::atomic<LONG> lastUnexpected{ERROR_SUCCESS};  // a code to show when the count is wrong
  auto note = [&](const char* who, LONG r) {
    ++unexpected;
    lastUnexpected = r;
    ADD_FAILURE() << who << " got " << r;
  };

  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      // The writer cycles through ten names (i % 10), so many writes hit the same value. Final
      // contents are not checked because the deleter may remove them at any point.
      LONG r = RegSetDword(HKEY_LOCAL_MACHINE, u"Churn\\Key", Name(0, i % 10).c_str(), i);
      // ERROR_KEY_DELETED is accepted because the key can vanish between lookup and write.
      if (r != ERROR_SUCCESS && r != ERROR_KEY_DELETED) note("writer", r);
    }
    writing = false;
  });
  std::thread deleter([&] {
    while (writing.load()) {
      // ERROR_FILE_NOT_FOUND is expected whenever the previous delete has already removed the tree
      // and the writer has not yet recreated it.
      LONG r = RegDeleteTree(HKEY_LOCAL_MACHINE, u"Churn");
      if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) note("deleter", r);
    }
  });
  std::thread reader([&] {
    while (writing.load()) {
      DWORD d;
      LONG r = RegGetDword(HKEY_LOCAL_MACHINE, u"Churn\\Key", Name(0, 3).c_str(), &d);
      // The reader may find the key missing, deleted under it, or present; any other code is a
      // failure.
      if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND && r != ERROR_KEY_DELETED) note("reader", r);
    }
  });
  writer.join();
  deleter.join();
  reader.join();
  EXPECT_EQ(unexpected.load(), 0);

  // Whatever survived is well formed, holds no leftover temporary files, and takes new values.
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    // Any name containing "tmp" would be a temporary file left by an interrupted rewrite.
    EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path();
  }
  // The key can still be created, written, read back and removed after the churn, so no
  // half-deleted state is left behind.
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, u"Churn\\Key", u"after", 1), ERROR_SUCCESS);
  DWORD d = 0;
  ASSERT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, u"Churn\\Key", u"after", &d), ERROR_SUCCESS);
  EXPECT_EQ(d, 1u);
  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, u"Churn"), ERROR_SUCCESS);
  HKEY key;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Churn", &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryConcurrencyTest, HandlesOpenedAndClosedFromManyThreads) {
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, u"Shared", u"v", 42), ERROR_SUCCESS);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        HKEY key;
        // The key is opened as "shared" and the value queried as "V", so lookups that ignore case
        // are exercised under concurrent open and close.
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"shared", &key) != ERROR_SUCCESS) {
          ++failures;
          continue;
        }
        DWORD v = 0, size = sizeof v;
        if (RegQueryValueEx(key, u"V", nullptr, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS || v != 42) {
          ++failures;
        }
        if (RegCloseKey(key) != ERROR_SUCCESS) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
