// Shared pieces of the host tests: a private registry and unit directory per test,
// files, and a datagram socket that plays systemd's notify socket.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/notify_listener.h"
#include "fakes/scoped_env.h"

namespace hosttest {

namespace fs = std::filesystem;
using ::MakeTempDir;
using ::ScopedEnv;

constexpr int kLongWaitMs = 10000;  // a wait that must succeed; reaching it is a failure

inline void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fixture: a fresh registry and a fresh unit directory for every test.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir("host_test");
    ASSERT_FALSE(root_.empty());
    fs::create_directories(Registry());
    fs::create_directories(Units());
    registryEnv_.emplace("ROBBRENNIC_REGISTRY", Registry().string());
    unitEnv_.emplace("ROBBRENNIC_UNIT_DIR", Units().string());
    socketEnv_.emplace("ROBBRENNIC_SOCKET", Socket().string());
  }
  void TearDown() override {
    socketEnv_.reset();
    unitEnv_.reset();
    registryEnv_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path Registry() const { return root_ / "registry"; }
  fs::path Units() const { return root_ / "units"; }
  // Where a server run by the test listens for clients.
  fs::path Socket() const { return root_ / "server.sock"; }
  // Every file in the unit directory, by name.
  std::vector<std::string> UnitFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Units())) names.push_back(e.path().filename().string());
    return names;
  }

  fs::path root_;
  std::optional<ScopedEnv> registryEnv_;
  std::optional<ScopedEnv> unitEnv_;
  std::optional<ScopedEnv> socketEnv_;
};

using ::NotifyListener;

}  // namespace hosttest
