// The built robbrennicserver as a real second process, reached through the client
// library from this test process: started on demand by activation, ended after the
// last client object goes, and, when killed, failing the client's calls with a
// facility-RPC code rather than leaving them waiting. Each test has its own
// registry, socket, unit directory and server log, and kills by pid whatever server
// it started that is still running.
#include <signal.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "server_process_fixture.h"

namespace {

using rpc_test::kLongWaitMs;
using rpc_test::ServerProcessTest;

TEST_F(ServerProcessTest, StartedOnDemandAndEndsAfterTheLastClientObjectGoes) {
  ComPtr<IUnknown> scanner;
  ASSERT_EQ(RobCreateScanner(u"127.0.0.1", 1, &scanner), S_OK);
  WatchServer();
  ComPtr<IOrrinLookup> lookup;
  ASSERT_EQ(scanner->QueryInterface(IID_IOrrinLookup, reinterpret_cast<void**>(lookup.ReleaseAndGetAddressOf())), S_OK);
  ULONG count = 99;
  ASSERT_EQ(lookup->GetCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(ServerEnded(0));
  lookup.Reset();
  scanner.Reset();
  // The scanner holds no module lock of the server; its last client leaving (its
  // connection ending, as when the process exits) ends it.
  HRESULT hr = S_OK;
  rpc::ServerConnection(CLSID_Orrin, &hr)->Close("the client leaves");
  EXPECT_TRUE(ServerEnded(kLongWaitMs));
}

TEST_F(ServerProcessTest, KilledServerFailsTheClientsCallsWithAnRpcCode) {
  ComPtr<IUnknown> scanner;
  ASSERT_EQ(RobCreateScanner(u"127.0.0.1", 1, &scanner), S_OK);
  WatchServer();
  ComPtr<IOrrinLookup> lookup;
  ASSERT_EQ(scanner->QueryInterface(IID_IOrrinLookup, reinterpret_cast<void**>(lookup.ReleaseAndGetAddressOf())), S_OK);
  ASSERT_EQ(::kill(serverPid_, SIGKILL), 0);
  ASSERT_TRUE(ServerEnded(kLongWaitMs));
  auto call = std::async(std::launch::async, [&] {
    ULONG count = 0;
    return lookup->GetCount(&count);
  });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the call hangs";
  const HRESULT hr = call.get();
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ((static_cast<std::uint32_t>(hr) >> 16) & 0x1FFF, 1u) << std::hex << hr;  // FACILITY_RPC
}

}  // namespace
