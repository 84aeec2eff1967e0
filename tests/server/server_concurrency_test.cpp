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
  LifetimeConcurrencyTest() : refusing_(MakeComObject<FakeOrrin>()) { refusing_->SetRefused(IID_IOrrin, true); }

  // An object in the table without a session (its scanner interface was refused), so
  // that its final release is quick.
  // `made` receives whether a new object was made (the existing one answers S_OK).
  ComPtr<IRobBrennicServer2> CreateWithoutSession(bool* made = nullptr) {
    HRESULT hr = S_OK;
    ComPtr<IRobBrennicServer2> server = Create(kSysId, kIp, &hr, refusing_->Unknown());
    if (made) {
      *made = hr == E_NOINTERFACE;
      EXPECT_TRUE(hr == S_OK || hr == E_NOINTERFACE) << hr;
    } else {
      EXPECT_EQ(hr, E_NOINTERFACE);
    }
    return server;
  }

  ComPtr<FakeOrrin> refusing_;
};

HANDLE g_dying = nullptr;
void SignalDying(IUnknown*) { SetEvent(g_dying); }

TEST_F(LifetimeConcurrencyTest, ObjectWhoseLastReferenceWentIsNotHandedOutWhileItWaitsForTheLock) {
  DebugCapture capture;
  ComPtr<IRobBrennicServer2> old = CreateWithoutSession();
  IUnknown* oldIdentity = old.Get();
  g_dying = CreateEvent(true, false);
  CRobBrennicServer::SetFinalReleaseHook(SignalDying);

  ComPtr<IRobBrennicServer2> fresh;
  ProcessLock().Enter();  // the old object's final release waits for it
  std::thread releaser([&old] { old.Reset(); });
  EXPECT_EQ(WaitForSingleObject(g_dying, kFakeWaitMs), WAIT_OBJECT_0);
  fresh = CreateWithoutSession();  // the process lock is re-entrant for this thread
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
    ComPtr<IRobBrennicServer2> old = CreateWithoutSession();
    HANDLE start = CreateEvent(true, false);
    ComPtr<IRobBrennicServer2> got;
    bool made = false;
    std::thread releaser([&old, start] {
      WaitForSingleObject(start, kFakeWaitMs);
      old.Reset();
    });
    std::thread creator([this, &got, &made, start] {
      WaitForSingleObject(start, kFakeWaitMs);
      got = CreateWithoutSession(&made);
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
