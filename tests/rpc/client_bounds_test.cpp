// What one client connection may take of a server: past its bound of calls its
// further calls wait (and are served in turn once its calls end) while other
// connections are served and the client's answers to the server are still read; a frame begun and not completed in time cuts the
// connection off. The bounds are the server's settings.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "fakes/scoped_settings.h"
#include "platform/debug_output.h"
#include "rpc/connection.h"
#include "rpc/connections_per_user.h"
#include "rpc/interface_table.h"
#include "rpc/wire_format.h"
#include "fake_remote.h"

namespace {

using rpc::Connection;
using rpc_test::FakeRemote;

rpc::PeerIdentity Me() { return {::getpid(), ::getuid(), ::getgid(), {}}; }

ServerSettings Bounded(DWORD calls, DWORD frameMs) {
  ServerSettings settings;
  settings.maxClientCalls = calls;
  settings.frameCompletionMs = frameMs;
  return settings;
}

// A client connection to a server connection that exports a fake, reached through
// the client's proxy; the client exports a fake of its own, which the server reaches
// as the objects it calls back do.
struct ClientOfFake {
  std::shared_ptr<Connection> client, server;
  ComPtr<FakeRemote> fake = MakeComObject<FakeRemote>();
  ComPtr<FakeRemote> callback = MakeComObject<FakeRemote>();
  ComPtr<IRobBrennicServer2> proxy;
  ComPtr<IRobBrennicServer2> callbackProxy;  // in the server

  ClientOfFake() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = Connection::Start(fds[0], Connection::Side::kClient, Me());
    server = Connection::Start(fds[1], Connection::Side::kServer, Me());
    ComPtr<IUnknown> unknown =
        client->ProxyFor(server->Export(fake->Unknown()), rpc::InterfaceMaskOf(fake->Unknown()));
    EXPECT_EQ(unknown->QueryInterface(IID_IRobBrennicServer2, reinterpret_cast<void**>(proxy.ReleaseAndGetAddressOf())),
              S_OK);
    unknown = server->ProxyFor(client->Export(callback->Unknown()), rpc::InterfaceMaskOf(callback->Unknown()));
    EXPECT_EQ(unknown->QueryInterface(IID_IRobBrennicServer2,
                                      reinterpret_cast<void**>(callbackProxy.ReleaseAndGetAddressOf())),
              S_OK);
  }
  ~ClientOfFake() {
    proxy = nullptr;
    callbackProxy = nullptr;
    client->Close("test over");
    server->Close("test over");
  }
};

std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ClientBoundsTest, CallsBeyondTheBoundWaitWhileOtherConnectionsAreServed) {
  constexpr std::size_t kBound = 2, kCalls = 6;
  ScopedSettings settings(Bounded(kBound, 10000));
  DebugCapture capture;
  ClientOfFake hostile, victim;
  hostile.fake->BlockAnswers();  // its calls hold their threads until Unblock
  std::vector<std::thread> callers;
  std::array<HRESULT, kCalls> results;
  results.fill(E_FAIL);
  for (std::size_t i = 0; i < kCalls; ++i)
    callers.emplace_back([&, i] { results[i] = hostile.proxy->Reconnect(); });
  ASSERT_TRUE(hostile.fake->WaitForCalls(kBound));
  ASSERT_TRUE(capture.WaitFor("its further calls wait", 5000)) << "a third call came and waits";

  EXPECT_EQ(victim.proxy->Reconnect(), S_OK) << "another connection is served";
  EXPECT_EQ(hostile.callbackProxy->IsServerRunning(nullptr), S_OK)
      << "the client's answer to a call into it is read past its waiting calls";
  EXPECT_EQ(hostile.fake->Calls().size(), kBound) << "the rest wait";

  hostile.fake->Unblock();
  for (std::thread& t : callers) t.join();
  for (HRESULT hr : results) EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(hostile.fake->Calls().size(), kCalls);
  EXPECT_EQ(Occurrences(capture.Text(), "its further calls wait"), 1u) << capture.Text();
}

// Server connections of a made-up user, for as long as it lives.
struct ConnectionsOf {
  std::vector<std::shared_ptr<Connection>> server;
  std::vector<int> peers;
  ConnectionsOf(uid_t uid, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      int fds[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      server.push_back(Connection::Start(fds[1], Connection::Side::kServer, {1000, uid, uid, {}}));
      peers.push_back(fds[0]);
    }
  }
  ~ConnectionsOf() {
    for (auto& c : server) c->Close("test over");
    for (int fd : peers) ::close(fd);
  }
};

TEST(ClientBoundsTest, AUserPastItsConnectionBoundIsRefusedAndOthersAreNot) {
  constexpr uid_t kHostile = 4242001, kVictim = 4242002;
  ServerSettings bounded;
  bounded.maxConnectionsPerUser = 3;
  ScopedSettings settings(bounded);
  DebugCapture capture;
  ConnectionsOf held(kHostile, 3);
  const rpc::PeerIdentity hostile{1000, kHostile, kHostile, {}}, victim{1001, kVictim, kVictim, {}};

  EXPECT_FALSE(rpc::UserMayConnect(hostile));
  EXPECT_FALSE(rpc::UserMayConnect(hostile));
  EXPECT_TRUE(rpc::UserMayConnect(victim));
  EXPECT_EQ(Occurrences(capture.Text(), "of user 4242001: the user has 3 connections open"), 1u) << capture.Text();

  held.server.front()->Close("one goes");
  EXPECT_TRUE(rpc::UserMayConnect(hostile)) << "a closed connection counts no more";
  ConnectionsOf again(kHostile, 1);
  EXPECT_FALSE(rpc::UserMayConnect(hostile));
  EXPECT_EQ(Occurrences(capture.Text(), "of user 4242001: the user has 3 connections open"), 2u)
      << "traced again after the user was let in";
}

// A frame's header and part of its body, the rest never sent.
TEST(ClientBoundsTest, AFrameNotCompletedInTimeCutsTheConnectionOff) {
  ScopedSettings settings(Bounded(16, 100));
  DebugCapture capture;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::shared_ptr<Connection> server = Connection::Start(fds[1], Connection::Side::kServer, Me());
  std::array<std::uint8_t, rpc::kFrameHeaderSize + 10> begun{};
  rpc::EncodeFrameHeader({rpc::FrameType::kCall, 1000, 1}, begun.data());
  ASSERT_EQ(::write(fds[0], begun.data(), begun.size()), static_cast<ssize_t>(begun.size()));

  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the server kept the connection";
  char byte;
  EXPECT_EQ(::read(fds[0], &byte, 1), 0) << "closed by the server";
  EXPECT_TRUE(server->Closed());
  EXPECT_TRUE(capture.Contains("it did not send the rest of a frame in time")) << capture.Text();
  ::close(fds[0]);
}

}  // namespace
