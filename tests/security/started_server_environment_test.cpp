// A server that a client starts on demand inherits nothing of the client's environment
// but what a server needs (a hostile LD_PRELOAD or any other variable stays behind),
// and its log is the client's alone: created 0600, never through a symbolic link
// planted at its path.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rpc/server_process_fixture.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The environment of a running process, by name.
std::map<std::string, std::string> EnvironmentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::map<std::string, std::string> env;
  for (std::string entry; std::getline(in, entry, '\0');) {
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// The process's file mode creation mask, for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

class StartedServerEnvironmentTest : public rpc_test::ServerProcessTest {
 protected:
  fs::path Log() const { return dir_.Path() / "server.log"; }
};

TEST_F(StartedServerEnvironmentTest, CarriesNoneOfTheClientsForeignVariables) {
  ScopedEnv preload("LD_PRELOAD", "/nonexistent-hostile.so");
  ScopedEnv foreign("FOO_HOSTILE", "1");
  ScopedEnv lang("LANG", "C.UTF-8");
  ScopedEnv time("LC_TIME", "C");
  ScopedEnv zone("TZ", "UTC");
  ASSERT_NE(std::getenv("PATH"), nullptr);
  WatchServer();
  const std::map<std::string, std::string> env = EnvironmentOf(serverPid_);
  ASSERT_FALSE(env.empty()) << "no environment read for process " << serverPid_;
  for (const char* name : {"LD_PRELOAD", "FOO_HOSTILE"}) {
    EXPECT_EQ(env.count(name), 0u) << name << " reached the server";
  }
  for (const char* name : {"ROBBRENNIC_REGISTRY", "ROBBRENNIC_SOCKET", "ROBBRENNIC_SERVER_LOG", "PATH", "LANG",
                           "LC_TIME", "TZ"}) {
    ASSERT_EQ(env.count(name), 1u) << name << " did not reach the server";
    EXPECT_EQ(env.at(name), std::getenv(name)) << name;
  }
}

TEST_F(StartedServerEnvironmentTest, LogIsCreatedForItsUserAlone) {
  const ScopedUmask noMask(0);  // whatever the client's mask, the log is not opened to others
  WatchServer();
  struct stat st {};
  ASSERT_EQ(::lstat(Log().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(StartedServerEnvironmentTest, ASymbolicLinkAtTheLogPathIsNotFollowed) {
  const fs::path target = dir_.Path() / "elsewhere";
  ASSERT_EQ(::symlink(target.c_str(), Log().c_str()), 0);
  HRESULT hr = S_OK;
  const auto conn = rpc::ServerConnection(CLSID_Orrin, &hr);
  const std::string text = rpc::ActivationErrorText();
  if (conn) WatchServer();  // so that the fixture ends it
  EXPECT_FALSE(fs::exists(target)) << "the server's output went through the link";
  EXPECT_TRUE(fs::is_symlink(Log()));
  EXPECT_FALSE(conn);
  EXPECT_EQ(hr, rpc::kServerExecFailure);
  EXPECT_THAT(text, HasSubstr(Log().string()));
}

}  // namespace
