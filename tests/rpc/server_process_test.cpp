// The built robbrennicserver as a real second process, reached through the client
// library from this test process: started on demand by activation, ended after the
// last client object goes, and, when killed, failing the client's calls with a
// facility-RPC code rather than leaving them waiting. Each test has its own
// registry, socket, unit directory and server log, and kills by pid whatever server
// it started that is still running.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include "server_process_fixture.h"

namespace {

using rpc_test::kLongWaitMs;
using rpc_test::ServerProcessTest;

// Whether a client could reach a server on the socket now.
bool Listening(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool reached = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return reached;
}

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
  // Its last client leaving (its connection ending, as when the process exits) ends
  // it, with the objects that client held.
  HRESULT hr = S_OK;
  rpc::ServerConnection(CLSID_Orrin, &hr)->Close("the client leaves");
  EXPECT_TRUE(ServerEnded(kLongWaitMs));
}

// An object a client holds keeps the server as a server object does: a client that has
// only made its scanner, while the last server object of another goes, finds its
// server still there and the next client still reaches it.
TEST_F(ServerProcessTest, AnObjectAClientHoldsKeepsTheServerUntilItIsReleased) {
  ComPtr<IUnknown> scanner;
  ASSERT_EQ(RobCreateScanner(u"127.0.0.1", 1, &scanner), S_OK);
  WatchServer();
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_RobBrennicServer, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())),
            S_OK);
  // The module's count goes up and back to where it was, as when an object comes and goes.
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_TRUE(Listening(dir_.Path() / "s.sock")) << "the server stopped listening while a client held its scanner";
  ComPtr<IOrrinLookup> lookup;
  ASSERT_EQ(scanner->QueryInterface(IID_IOrrinLookup, reinterpret_cast<void**>(lookup.ReleaseAndGetAddressOf())), S_OK);
  ULONG count = 99;
  EXPECT_EQ(lookup->GetCount(&count), S_OK);
  EXPECT_FALSE(ServerEnded(0));
  // The last object released, with the connection still open, ends it.
  lookup.Reset();
  scanner.Reset();
  factory.Reset();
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
