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

// An AF_UNIX datagram socket bound to a path or an abstract name, as systemd's
// notify socket. Name() is what NOTIFY_SOCKET must hold to reach it.
class NotifyListener {
 public:
  // path: a file-system path, or a name starting with '@' for the abstract namespace.
  explicit NotifyListener(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    name.copy(addr.sun_path, sizeof addr.sun_path - 1);
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
      len -= 1;
    }
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~NotifyListener() {
    if (fd_ >= 0) ::close(fd_);
    if (name_[0] != '@') ::unlink(name_.c_str());
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool Bound() const { return bound_; }
  const std::string& Name() const { return name_; }

  // The next datagram, waiting up to timeoutMs; empty optional when none came.
  std::optional<std::string> Receive(int timeoutMs = kLongWaitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }
  // Datagrams until one contains `needle`; false when none did within the wait.
  bool ReceiveContaining(const std::string& needle, std::string* seen = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongWaitMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::optional<std::string> d = Receive(static_cast<int>(left.count()));
      if (!d) return false;
      if (seen != nullptr) *seen += *d + "|";
      if (d->find(needle) != std::string::npos) return true;
    }
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace hosttest
