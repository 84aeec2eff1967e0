// The server object's life under concurrent clients: an object whose last reference
// has gone is never handed out again, simultaneous creations for one controller share
// one object, and concurrent Connects and Disconnects keep the tables consistent.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/status_codes.h"
#include "platform/debug_output.h"
#include "server_test_support.h"

namespace server_test {
namespace {

class LifetimeConcurrencyTest : public ServerTest {
 protected:
  // An object in the table whose session is already in sExit, so that its final
  // release has no link to wait for and is quick. `made` receives whether a new
  // object was made (it made a link) rather than the existing one handed out.
  ComPtr<IRobBrennicServer2> CreateQuickToRelease(bool* made = nullptr) {
    const size_t linksBefore = links_->Made().size();
    ComPtr<IRobBrennicServer2> server = Create();
    if (made) *made = links_->Made().size() > linksBefore;
    if (!server) return server;
    // Once the worker has answered, it has begun its work and idles: the state it is
    // given now stays.
    BSTR answer = nullptr;
    EXPECT_EQ(server->GetProperty(nullptr, kPropertyMaxMessageSize, &answer), S_OK);
    SysFreeString(answer);
    Session(server.Get())->Worker()->SetState(sExit);
    return server;
  }
};

HANDLE g_dying = nullptr;
void SignalDying(IUnknown*) { SetEvent(g_dying); }

TEST_F(LifetimeConcurrencyTest, ObjectWhoseLastReferenceWentIsNotHandedOutWhileItWaitsForTheLock) {
  DebugCapture capture;
  ComPtr<IRobBrennicServer2> old = CreateQuickToRelease();
  IUnknown* oldIdentity = old.Get();
  g_dying = CreateEvent(true, false);
  CRobBrennicServer::SetFinalReleaseHook(SignalDying);

  ComPtr<IRobBrennicServer2> fresh;
  ProcessLock().Enter();  // the old object's final release waits for it
  std::thread releaser([&old] { old.Reset(); });
  EXPECT_EQ(WaitForSingleObject(g_dying, kFakeWaitMs), WAIT_OBJECT_0);
  fresh = CreateQuickToRelease();  // the process lock is re-entrant for this thread
  EXPECT_NE(static_cast<IUnknown*>(fresh.Get()), oldIdentity);
  EXPECT_EQ(Object(fresh.Get())->ClientCount(), 1);
  ProcessLock().Leave();
  releaser.join();

  CRobBrennicServer::SetFinalReleaseHook(nullptr);
  CloseHandle(g_dying);
  EXPECT_EQ(Registered(kSysId), static_cast<IUnknown*>(fresh.Get()));
  // The old object's own removal found nothing left to remove and said nothing.
  EXPECT_FALSE(capture.Contains("RemoveObjectFromROT"));
}

TEST_F(LifetimeConcurrencyTest, CreationRacingTheLastReleaseGetsALiveObject) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    ComPtr<IRobBrennicServer2> old = CreateQuickToRelease();
    HANDLE start = CreateEvent(true, false);
    ComPtr<IRobBrennicServer2> got;
    bool made = false;
    std::thread releaser([&old, start] {
      WaitForSingleObject(start, kFakeWaitMs);
      old.Reset();
    });
    std::thread creator([this, &got, &made, start] {
      WaitForSingleObject(start, kFakeWaitMs);
      got = CreateQuickToRelease(&made);
    });
    SetEvent(start);
    releaser.join();
    creator.join();
    CloseHandle(start);

    // Either the old object, still alive for the creator's reference (a second
    // client), or a new one (its first): never one already on its way out.
    ASSERT_TRUE(got) << round;
    LONG running = 7;
    EXPECT_EQ(got->IsServerRunning(&running), S_OK);
    EXPECT_EQ(Object(got.Get())->ClientCount(), made ? 1 : 2) << round;
    EXPECT_EQ(Registered(kSysId), static_cast<IUnknown*>(got.Get())) << round;
  }
}

TEST_F(LifetimeConcurrencyTest, SimultaneousCreationsForOneControllerShareOneObject) {
  constexpr int kClients = 8;
  HANDLE start = CreateEvent(true, false);
  std::vector<ComPtr<IRobBrennicServer2>> got(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([this, &got, i, start] {
      WaitForSingleObject(start, kFakeWaitMs);
      got[i] = Create(i % 2 ? u"sys-a" : u"SYS-A");
    });
  }
  SetEvent(start);
  for (std::thread& t : clients) t.join();
  CloseHandle(start);

  for (const auto& server : got) EXPECT_EQ(server.Get(), got[0].Get());
  EXPECT_EQ(Object(got[0].Get())->ClientCount(), kClients);
  EXPECT_EQ(links_->Made().size(), 1u);
}

TEST_F(LifetimeConcurrencyTest, ConcurrentConnectsAndDisconnectsLeaveTheTablesConsistent) {
  constexpr int kClients = 6;
  constexpr int kRounds = 20;
  std::vector<ComPtr<IRobBrennicServer2>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Create());
  IRobBrennicServer2* server = clients[0].Get();
  HANDLE start = CreateEvent(true, false);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([server, i, start] {
      WaitForSingleObject(start, kFakeWaitMs);
      CComBSTR address(kIp);
      const ULONG pid = 1000 + static_cast<ULONG>(i);
      for (int round = 0; round < kRounds; ++round) EXPECT_EQ(server->Connect(nullptr, address, nullptr, pid), S_OK);
      for (int round = 0; round < kRounds; ++round) EXPECT_EQ(server->Disconnect(nullptr, pid), S_OK);
    });
  }
  SetEvent(start);
  for (std::thread& t : threads) t.join();
  CloseHandle(start);

  // kClients creations against kClients * kRounds Disconnects: those beyond the
  // creations give back nothing.
  EXPECT_EQ(Object(server)->ClientCount(), 0);
  EXPECT_EQ(Registered(kSysId), nullptr);
  EXPECT_EQ(CMonitorInterfaceAndProcessId::Instance().Size(), 0u);
}

}  // namespace
}  // namespace server_test
