// The transport inside one process: two connections joined by a socketpair, one of
// each side, each exporting a FakeRemote that the other reaches through a proxy.
// Arguments must arrive exactly as sent, interface pointers keep their identity and
// come home unwrapped, one-way calls keep their order, a closed link fails every
// call and gives back every reference, and any malformed frame closes only the
// connection that carried it. Descriptors reach the call whose frame they came with,
// whatever the reads cut, and none stays open that no call took; a local file
// travels as a descriptor the caller opened, and an upload's target is replaced
// whole or not at all.
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/timing.h"
#include "fakes/scoped_env.h"
#include "platform/codepage.h"
#include "platform/unique_fd.h"
#include "rpc/activation.h"
#include "rpc/connection.h"
#include "rpc/interface_table.h"
#include "rpc/wire_buffer.h"
#include "rpc/wire_format.h"
#include "fake_remote.h"

namespace {

using rpc::Connection;
using rpc_test::Bytes;
using rpc_test::FakeRemote;

rpc::PeerIdentity Me() { return {::getpid(), ::getuid(), ::getgid(), {}}; }

// A client and a server connection joined by a socketpair, each with a fake the
// other side has a proxy of.
struct Link {
  std::shared_ptr<Connection> client;
  std::shared_ptr<Connection> server;
  ComPtr<FakeRemote> serverFake = MakeComObject<FakeRemote>();
  ComPtr<FakeRemote> clientFake = MakeComObject<FakeRemote>();
  ComPtr<IUnknown> serverProxy;  // in the client, of serverFake
  ComPtr<IUnknown> clientProxy;  // in the server, of clientFake

  Link() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = Connection::Start(fds[0], Connection::Side::kClient, Me());
    server = Connection::Start(fds[1], Connection::Side::kServer, Me());
    serverProxy = Cross(*server, *client, serverFake->Unknown());
    clientProxy = Cross(*client, *server, clientFake->Unknown());
  }
  // owner exports obj; the peer connection makes its proxy, as reading the pointer would.
  static ComPtr<IUnknown> Cross(Connection& owner, Connection& peer, IUnknown* obj) {
    const std::uint32_t mask = rpc::InterfaceMaskOf(obj);
    return peer.ProxyFor(owner.Export(obj), mask);
  }
  template <class I>
  ComPtr<I> ServerAs() {
    ComPtr<I> p;
    EXPECT_EQ(serverProxy->QueryInterface(IidOf<I>(), reinterpret_cast<void**>(p.ReleaseAndGetAddressOf())), S_OK);
    return p;
  }
  template <class I>
  ComPtr<I> ClientAs() {
    ComPtr<I> p;
    EXPECT_EQ(clientProxy->QueryInterface(IidOf<I>(), reinterpret_cast<void**>(p.ReleaseAndGetAddressOf())), S_OK);
    return p;
  }
};

class ConnectionTest : public ::testing::Test {};

const GUID kRiid = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

// Strings whose bytes must survive: null, empty, odd byte lengths, embedded zeros.
const std::vector<Bytes> kStrings = {
    std::nullopt,
    std::string(),
    std::string("a"),                 // one byte: half a code unit
    std::string("abc"),               // odd
    std::string("a\0b\0\0c", 6),      // embedded zeros
    std::string("\0", 1),
    std::string(70000, '\xfe'),       // larger than one read of the socket
};

TEST_F(ConnectionTest, StringsAndInParamsArriveExactly) {
  Link link;
  auto server = link.ServerAs<IRobBrennicServer2>();
  for (std::size_t i = 0; i < kStrings.size(); ++i) {
    SCOPED_TRACE(i);
    GUID riid = kRiid;
    RobInParams in{&riid, nullptr, RobCallType(1), 1234, 0xDEADBEEF, 7, 0x80000001};
    CComBSTR cmd = CComBSTR::Attach(rpc_test::BstrOf(kStrings[i]));
    CComBSTR other = CComBSTR::Attach(rpc_test::BstrOf(kStrings[kStrings.size() - 1 - i]));
    ASSERT_EQ(server->SendCmd(&in, cmd, other, nullptr, cmd), S_OK);
    const rpc_test::Seen seen = link.serverFake->Calls().back();
    EXPECT_EQ(seen.method, "SendCmd");
    EXPECT_EQ(seen.strings, (std::vector<Bytes>{kStrings[i], kStrings[kStrings.size() - 1 - i], std::nullopt,
                                                kStrings[i]}));
    ASSERT_TRUE(seen.hasIn);
    ASSERT_TRUE(seen.inRiid.has_value());
    EXPECT_EQ(*seen.inRiid, kRiid);
    EXPECT_EQ(seen.in.callType, RobCallType(1));
    EXPECT_EQ(seen.in.timeOut, 1234u);
    EXPECT_EQ(seen.in.userDef, 0xDEADBEEFu);
    EXPECT_EQ(seen.in.reserved, 7u);
    EXPECT_EQ(seen.in.cid, 0x80000001u);
    EXPECT_EQ(seen.callback.Get(), nullptr);
  }
}

TEST_F(ConnectionTest, NullRecordsAndRiidStayNull) {
  Link link;
  auto server = link.ServerAs<IRobBrennicServer2>();
  ASSERT_EQ(server->NoFileOperation(nullptr), S_OK);
  RobInParams in{};
  ASSERT_EQ(server->NoFileOperation(&in), S_OK);
  const auto calls = link.serverFake->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].hasIn);
  EXPECT_TRUE(calls[1].hasIn);
  EXPECT_FALSE(calls[1].inRiid.has_value());
}

TEST_F(ConnectionTest, ServerSideReplacesTheCallersProcessId) {
  Link link;
  auto server = link.ServerAs<IRobBrennicServer2>();
  ASSERT_EQ(server->Connect(nullptr, nullptr, nullptr, 999999), S_OK);
  EXPECT_EQ(link.serverFake->Calls().back().numbers, (std::vector<ULONG>{static_cast<ULONG>(::getpid())}));
  // A call into the client side keeps what the server gave.
  auto client = link.ClientAs<IRobBrennicServer2>();
  ASSERT_EQ(client->Connect(nullptr, nullptr, nullptr, 999999), S_OK);
  EXPECT_EQ(link.clientFake->Calls().back().numbers, (std::vector<ULONG>{999999u}));
}

TEST_F(ConnectionTest, EventParamsAndOutCookieArriveExactly) {
  Link link;
  link.serverFake->outNumber = 0x7777;
  auto server = link.ServerAs<IRobBrennicServer2>();
  GUID riid = kRiid;
  RobEventParams ev{&riid, nullptr, 3, 250, 0xABCDEF01, RobContainData(2)};
  ULONG cookie = 1;
  CComBSTR url(u"127.0.0.5");
  ASSERT_EQ(server->SubscribeOnEventUsingFilter(nullptr, &ev, url, nullptr, url, 0x55, &cookie, 0), S_OK);
  EXPECT_EQ(cookie, 0x7777u);
  const rpc_test::Seen seen = link.serverFake->Calls().back();
  ASSERT_TRUE(seen.hasEvent);
  ASSERT_TRUE(seen.eventRiid.has_value());
  EXPECT_EQ(*seen.eventRiid, kRiid);
  EXPECT_EQ(seen.event.subscriptionType, 3u);
  EXPECT_EQ(seen.event.pollTime, 250u);
  EXPECT_EQ(seen.event.userDef, 0xABCDEF01u);
  EXPECT_EQ(seen.event.containData, RobContainData(2));
  EXPECT_EQ(seen.numbers[0], 0x55u);
  EXPECT_TRUE(seen.hadPointer);
  // A null out pointer travels as null.
  ASSERT_EQ(server->SubscribeOnEventUsingFilter(nullptr, &ev, url, nullptr, url, 0x55, nullptr, 0), S_OK);
  EXPECT_FALSE(link.serverFake->Calls().back().hadPointer);
}

TEST_F(ConnectionTest, OutStringsComeBackExactly) {
  Link link;
  link.serverFake->outStrings = {std::string("x\0y", 3), std::nullopt, std::string(), std::string("odd")};
  link.serverFake->outNumber = -5;
  auto server = link.ServerAs<IRobBrennicServer2>();
  CComBSTR path(u"%HOME%/f");
  BSTR out = nullptr, user = nullptr, password = nullptr, address = nullptr;
  LONG connected = 42;
  ASSERT_EQ(server->GetBrennicServerMiscData(nullptr, path, &out, &user, &password, &connected, &address), S_OK);
  CComBSTR held[] = {CComBSTR::Attach(out), CComBSTR::Attach(user), CComBSTR::Attach(password),
                     CComBSTR::Attach(address)};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(rpc_test::BytesOf(held[i].Get()), link.serverFake->outStrings[i]) << i;
  EXPECT_EQ(connected, -5);
  EXPECT_EQ(link.serverFake->Calls().back().inOut, 42);
  EXPECT_EQ(link.serverFake->Calls().back().strings, (std::vector<Bytes>{std::string("%\0H\0O\0M\0E\0%\0/\0f\0", 16)}));
}

TEST_F(ConnectionTest, SessionStatusComesBackInItsSixOutArgumentsAndANullOneStaysNull) {
  Link link;
  link.serverFake->outNumber = 40;
  auto status = link.ServerAs<IRobBrennicServerStatus>();
  LONG clients = 0;
  std::vector<ULONG> counts(5, 0);
  ASSERT_EQ(status->GetSessionStatus(&clients, &counts[0], &counts[1], &counts[2], &counts[3], &counts[4]), S_OK);
  EXPECT_EQ(clients, 40);
  EXPECT_EQ(counts, (std::vector<ULONG>{41, 42, 43, 44, 45}));
  EXPECT_EQ(link.serverFake->Calls().back().numbers, (std::vector<ULONG>{1, 1, 1, 1, 1, 1}));

  link.serverFake->result = E_POINTER;
  EXPECT_EQ(status->GetSessionStatus(&clients, &counts[0], nullptr, &counts[2], &counts[3], &counts[4]), E_POINTER);
  EXPECT_EQ(link.serverFake->Calls().back().numbers, (std::vector<ULONG>{1, 1, 0, 1, 1, 1}));
}

TEST_F(ConnectionTest, InOutPointerGoesBothWays) {
  Link link;
  link.clientFake->outNumber = 1;
  auto callback = link.ClientAs<_IRobCallback>();
  LONG abort = 0;
  ASSERT_EQ(callback->Progress(&abort, 10, 20), S_OK);
  EXPECT_EQ(abort, 1);
  const rpc_test::Seen seen = link.clientFake->Calls().back();
  EXPECT_EQ(seen.numbers, (std::vector<ULONG>{10u, 20u}));
  EXPECT_EQ(seen.inOut, 0);
  ASSERT_EQ(callback->Progress(nullptr, 1, 2), S_OK);
  EXPECT_FALSE(link.clientFake->Calls().back().hadPointer);
}

TEST_F(ConnectionTest, CalleesResultComesBack) {
  Link link;
  link.serverFake->result = E_ACCESSDENIED;
  LONG run = 0;
  EXPECT_EQ(link.ServerAs<IRobBrennicServer2>()->IsServerRunning(&run), E_ACCESSDENIED);
}

TEST_F(ConnectionTest, IpcHeaderAndByteBuffersArriveExactly) {
  struct Case {
    bool present;
    LONG size;
  };
  for (const Case c : {Case{true, 5}, Case{true, 0}, Case{false, 0}, Case{false, 9}, Case{true, 65537}}) {
    SCOPED_TRACE(::testing::Message() << c.present << " " << c.size);
    Link link;
    std::vector<BYTE> bytes(static_cast<std::size_t>(c.size > 0 ? c.size : 1));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i * 7);
    RobIPCHeaderInternal hdr{};
    hdr.ipcParams = {RobIPCMsgType(2), -3, 4, -5, 6, -70000};
    hdr.uasUid = 0xFEEDFACE;
    hdr.bodySize = c.size;
    hdr.service = -9;
    BYTE* data = c.present ? bytes.data() : nullptr;
    ASSERT_EQ(link.ServerAs<IRobBrennicServerIPCCommand>()->SendIPCMsg(nullptr, &hdr, data, c.size), S_OK);
    const rpc_test::Seen seen = link.serverFake->Calls().back();
    ASSERT_TRUE(seen.hasIpc);
    EXPECT_EQ(std::memcmp(&seen.ipc.ipcParams, &hdr.ipcParams, sizeof hdr.ipcParams), 0);
    EXPECT_EQ(seen.ipc.ipcParams.did, -3);
    EXPECT_EQ(seen.ipc.ipcParams.userData, -70000);
    EXPECT_EQ(seen.ipc.uasUid, 0xFEEDFACEu);
    EXPECT_EQ(seen.ipc.bodySize, c.size);
    EXPECT_EQ(seen.ipc.service, -9);
    EXPECT_EQ(seen.hasData, c.present);
    EXPECT_EQ(seen.size, c.size);
    const std::string expected =
        c.present && c.size > 0 ? std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()) : "";
    EXPECT_EQ(seen.data, expected);
  }
}

TEST_F(ConnectionTest, OneWayCallsReturnAtOnceAndArriveInOrder) {
  Link link;
  auto callback = link.ClientAs<_IRobCallback>();
  auto events = link.ClientAs<_IRobObjectEvents>();
  constexpr ULONG kCount = 200;
  for (ULONG i = 0; i < kCount; ++i) {
    VARIANT v;
    VariantInit(&v);
    if (i % 2 == 0) {
      v.vt = VT_BSTR;
      v.bstrVal = rpc_test::BstrOf(std::string("ev\0", 3) + std::to_string(i));
      RobEventData d{i, v, {i, ~i}, static_cast<LONG>(i) - 100, i * 3};
      ASSERT_EQ(events->OnChange(&d), S_OK);
    } else {
      RobCompleteData d{static_cast<LONG>(i), v, i, i + 1};
      ASSERT_EQ(callback->Complete(&d), S_OK);
    }
    VariantClear(&v);
  }
  ASSERT_TRUE(link.clientFake->WaitForCalls(kCount));
  const auto calls = link.clientFake->Calls();
  for (ULONG i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const rpc_test::Seen& s = calls[i];
    if (i % 2 == 0) {
      ASSERT_EQ(s.method, "OnChange");
      EXPECT_EQ(s.numbers, (std::vector<ULONG>{i, i * 3}));
      EXPECT_EQ(s.variantType, VT_BSTR);
      EXPECT_EQ(s.strings, (std::vector<Bytes>{std::string("ev\0", 3) + std::to_string(i)}));
      EXPECT_EQ(s.time.dwLowDateTime, i);
      EXPECT_EQ(s.time.dwHighDateTime, ~i);
      EXPECT_EQ(s.status, static_cast<LONG>(i) - 100);
    } else {
      ASSERT_EQ(s.method, "Complete");
      EXPECT_EQ(s.status, static_cast<LONG>(i));
      EXPECT_EQ(s.variantType, VT_EMPTY);
      EXPECT_EQ(s.numbers, (std::vector<ULONG>{i, i + 1}));
    }
  }
}

// The peer drops its last reference right after its one-way calls: the release
// comes behind them on the wire and must wait for them in the receiver too, or the
// object would be gone before they run and they would be lost. The first call holds
// up the deliveries while the release arrives.
TEST_F(ConnectionTest, AReleaseBehindOneWayCallsWaitsForThem) {
  Link link;
  constexpr ULONG kCount = 20;
  link.clientFake->BlockOnChange();
  {
    auto events = link.ClientAs<_IRobObjectEvents>();
    for (ULONG i = 0; i < kCount; ++i) {
      RobEventData d{i, {}, {}, 0, i};
      VariantInit(&d.data);
      ASSERT_EQ(events->OnChange(&d), S_OK);
    }
  }
  ASSERT_TRUE(link.clientFake->WaitForCalls(1));
  link.clientProxy.Reset();  // the release goes out behind the calls
  // A call to another object goes out behind the release; once it is answered the
  // receiver has taken the release up, while the first call still holds up the rest.
  auto other = MakeComObject<FakeRemote>();
  ComPtr<IUnknown> otherProxy = Link::Cross(*link.client, *link.server, other->Unknown());
  ComPtr<IRobBrennicServer2> otherServer;
  ASSERT_EQ(otherProxy.As(IID_IRobBrennicServer2, &otherServer), S_OK);
  LONG run = 0;
  ASSERT_EQ(otherServer->IsServerRunning(&run), S_OK);
  link.clientFake->Unblock();
  ASSERT_TRUE(link.clientFake->WaitForRefCount(1)) << "the release did not arrive";
  EXPECT_EQ(link.clientFake->Calls().size(), kCount);
}

// An application that leaves ends its server connections: the delivery that runs is
// waited for, the ones queued behind it are dropped, and the server's references on
// the application's object are given back before the call returns.
TEST_F(ConnectionTest, EndingServerConnectionsWaitsForTheRunningDeliveryAndDropsTheRest) {
  Link link;
  link.clientFake->BlockOnChange();
  auto events = link.ClientAs<_IRobObjectEvents>();
  for (ULONG i = 0; i < 5; ++i) {
    RobEventData d{i, {}, {}, 0, i};
    VariantInit(&d.data);
    ASSERT_EQ(events->OnChange(&d), S_OK);
  }
  ASSERT_TRUE(link.clientFake->WaitForCalls(1));
  const ULONG heldBefore = link.clientFake->RefCount();  // the test's, the connection's, the delivery's
  HRESULT ended = E_FAIL;
  std::size_t endedWhenItReturned = 0;
  std::thread leaving([&] {
    ended = rpc::EndServerConnections(std::chrono::seconds(20));
    endedWhenItReturned = link.clientFake->OnChangesEnded();
  });
  ASSERT_TRUE(link.clientFake->WaitForRefCount(heldBefore - 1)) << "the client connection kept the object";
  EXPECT_TRUE(link.client->Closed());
  link.clientFake->Unblock();
  leaving.join();
  EXPECT_EQ(ended, S_OK);
  EXPECT_EQ(endedWhenItReturned, 1u) << "it returned while a delivery still ran";
  EXPECT_EQ(link.clientFake->Calls().size(), 1u) << "deliveries went on after the connection ended";
  EXPECT_EQ(link.clientFake->RefCount(), 1u) << "the server's references were not given back";
}

TEST_F(ConnectionTest, OneWayIpcMessageCarriesItsBytes) {
  Link link;
  RobIPCHeaderInternal hdr{};
  hdr.bodySize = 3;
  BYTE body[] = {0, 0xFF, 0};
  ASSERT_EQ(link.ClientAs<_IRobIPCSink>()->OnIPCMessage(&hdr, body, 3), S_OK);
  ASSERT_TRUE(link.clientFake->WaitForCalls(1));
  EXPECT_EQ(link.clientFake->Calls()[0].data, std::string("\0\xff\0", 3));
}

TEST_F(ConnectionTest, VariantOfAnotherTypeIsRefusedBeforeSending) {
  Link link;
  RobCompleteData d{};
  d.data.vt = 3;  // VT_I4, which no method of these interfaces carries
  EXPECT_EQ(link.ClientAs<_IRobCallback>()->Complete(&d), E_INVALIDARG);
  EXPECT_FALSE(link.client->Closed());
  EXPECT_FALSE(link.server->Closed());
}

TEST_F(ConnectionTest, InterfacePointerComesHomeAsTheOriginal) {
  Link link;
  auto mine = MakeComObject<FakeRemote>();  // lives in the "client"
  const ULONG before = mine->RefCount();
  {
    RobInParams in{};
    in.pCallback = static_cast<_IRobCallback*>(mine.Get());
    ASSERT_EQ(link.ServerAs<IRobBrennicServer2>()->NoFileOperation(&in), S_OK);
    ComPtr<IUnknown> proxyInServer = link.serverFake->Calls().back().callback;
    ASSERT_NE(proxyInServer.Get(), nullptr);
    EXPECT_NE(proxyInServer.Get(), mine->Unknown());
    // The server hands it back to the client (on the client's object): it arrives as mine.
    RobEventParams ev{};
    ev.pSink = proxyInServer.Get();
    ASSERT_EQ(link.ClientAs<IRobBrennicServer2>()->SubscribeOnAllIO(nullptr, &ev, nullptr), S_OK);
    EXPECT_EQ(link.clientFake->Calls().back().callback.Get(), mine->Unknown());
  }
  link.serverFake->Forget();
  link.clientFake->Forget();
  // The server's proxy gave its reference back.
  EXPECT_TRUE(mine->WaitForRefCount(before));
}

TEST_F(ConnectionTest, AProxyOfAClosedConnectionPassedOnFailsTheCallBeforeSending) {
  Link gone;
  Link live;
  ComPtr<IUnknown> stale = gone.serverProxy;  // a proxy whose connection is about to go
  gone.client->Close("test");
  RobInParams in{};
  in.pCallback = stale.Get();
  EXPECT_EQ(live.ServerAs<IRobBrennicServer2>()->NoFileOperation(&in), RPC_E_DISCONNECTED);
  EXPECT_TRUE(live.serverFake->Calls().empty()) << "nothing reached the server";
  EXPECT_EQ(live.ServerAs<IRobBrennicServer2>()->NoFileOperation(nullptr), S_OK) << "the live link goes on";
}

TEST_F(ConnectionTest, OneProxyPerRemoteObjectKeepsIdentity) {
  Link link;
  auto mine = MakeComObject<FakeRemote>();
  RobInParams in{};
  in.pCallback = static_cast<_IRobObjectEvents*>(mine.Get());
  auto server = link.ServerAs<IRobBrennicServer2>();
  ASSERT_EQ(server->NoFileOperation(&in), S_OK);
  in.pCallback = static_cast<_IRobIPCSink*>(mine.Get());  // another interface of the same object
  ASSERT_EQ(server->NoFileOperation(&in), S_OK);
  const auto calls = link.serverFake->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].callback.Get(), calls[1].callback.Get());
  ComPtr<IUnknown> a, b;
  ASSERT_EQ(calls[0].callback->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(a.ReleaseAndGetAddressOf())), S_OK);
  ComPtr<_IRobCallback> cb;
  ASSERT_EQ(calls[1].callback->QueryInterface(IID__IRobCallback, reinterpret_cast<void**>(cb.ReleaseAndGetAddressOf())),
            S_OK);
  ASSERT_EQ(cb->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(b.ReleaseAndGetAddressOf())), S_OK);
  EXPECT_EQ(a.Get(), b.Get());
  EXPECT_EQ(a.Get(), calls[0].callback.Get());
  // An interface the object does not answer is refused by the proxy itself.
  ComPtr<IUnknown> none;
  EXPECT_EQ(a->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(none.ReleaseAndGetAddressOf())),
            E_NOINTERFACE);
}

TEST_F(ConnectionTest, PeerClosingFailsPendingAndLaterCallsAndReleasesReferences) {
  auto held = MakeComObject<FakeRemote>();  // a reference the server side holds on a client object
  const ULONG heldBefore = held->RefCount();
  Link link;
  RobInParams in{};
  in.pCallback = static_cast<_IRobCallback*>(held.Get());
  auto server = link.ServerAs<IRobBrennicServer2>();
  ASSERT_EQ(server->NoFileOperation(&in), S_OK);
  EXPECT_GT(held->RefCount(), heldBefore);
  EXPECT_EQ(link.serverFake->RefCount(), 2u);  // the test's and the client's export

  link.serverFake->BlockAnswers();
  HRESULT pending = S_OK;
  std::thread caller([&] { pending = server->Reconnect(); });
  ASSERT_TRUE(link.serverFake->WaitForCalls(2));  // the call is inside the server now
  link.server->Close("test closes the server side");
  caller.join();
  link.serverFake->Unblock();
  EXPECT_EQ(pending, RPC_E_DISCONNECTED);
  LONG run = 0;
  EXPECT_EQ(server->IsServerRunning(&run), RPC_E_DISCONNECTED);
  EXPECT_EQ(link.ClientAs<IRobBrennicServer2>()->IsServerRunning(&run), RPC_E_DISCONNECTED);
  link.serverFake->Forget();  // drops the proxy it recorded
  // The client end closes on the server's end of stream and releases its export.
  EXPECT_TRUE(held->WaitForRefCount(heldBefore));
  // Only the test's own is left once the unblocked call has ended: the export went.
  EXPECT_TRUE(link.serverFake->WaitForRefCount(1));
}

// A client that does not answer a call of the server into it (a transfer's Progress)
// is cut off after a while: the call fails, and whatever the server was doing goes on.
TEST_F(ConnectionTest, AClientThatDoesNotAnswerTheServerIsCutOff) {
  const ScopedTimeScale fast(100);
  Link link;
  link.clientFake->BlockAnswers();
  auto callback = link.ClientAs<_IRobCallback>();
  LONG abort = 0;
  EXPECT_EQ(callback->Progress(&abort, 1, 2), RPC_E_DISCONNECTED);
  EXPECT_TRUE(link.server->Closed());
  link.clientFake->Unblock();
}

// ---- malformed frames -----------------------------------------------------------

std::vector<std::uint8_t> Header(std::uint32_t magic, std::uint8_t version, std::uint8_t type, std::uint16_t flags,
                                 std::uint32_t length, std::uint32_t callId) {
  std::vector<std::uint8_t> h(rpc::kFrameHeaderSize);
  rpc::StoreLe32(h.data(), magic);
  h[4] = version;
  h[5] = type;
  h[6] = static_cast<std::uint8_t>(flags);
  h[7] = static_cast<std::uint8_t>(flags >> 8);
  rpc::StoreLe32(h.data() + 8, length);
  rpc::StoreLe32(h.data() + 12, callId);
  return h;
}

std::vector<std::uint8_t> Frame(std::uint8_t type, std::uint32_t callId, const std::vector<std::uint8_t>& body) {
  auto f = Header(rpc::kFrameMagic, rpc::kFrameVersion, type, 0, static_cast<std::uint32_t>(body.size()), callId);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// A call body: object id, interface index, slot, then the arguments.
std::vector<std::uint8_t> CallBody(std::uint64_t id, std::uint8_t index, std::uint16_t slot,
                                   const std::vector<std::uint8_t>& args) {
  rpc::WireWriter w;
  w.U64(id);
  w.U8(index);
  w.U16(slot);
  w.Bytes(args.data(), args.size());
  return w.Buffer();
}

// IsServerRunning's argument: a present LONG.
const std::vector<std::uint8_t> kRunArg = {1, 0, 0, 0, 0};

struct MalformedCase {
  const char* name;
  std::function<std::vector<std::uint8_t>(std::uint64_t id)> bytes;  // id: the exported fake's
};

const MalformedCase kMalformed[] = {
    {"bad magic", [](std::uint64_t) { return Header(0x12345678, 1, 1, 0, 0, 1); }},
    {"bad version", [](std::uint64_t) { return Header(rpc::kFrameMagic, 2, 1, 0, 0, 1); }},
    {"flags set", [](std::uint64_t) { return Header(rpc::kFrameMagic, 1, 1, 0x100, 0, 1); }},
    {"more descriptors announced than a frame may carry",
     [](std::uint64_t) { return Header(rpc::kFrameMagic, 1, 1, rpc::kMaxFrameDescriptors + 1, 0, 1); }},
    {"oversize length", [](std::uint64_t) { return Header(rpc::kFrameMagic, 1, 1, 0, rpc::kMaxFrameBody + 1, 1); }},
    {"unknown type 0", [](std::uint64_t) { return Header(rpc::kFrameMagic, 1, 0, 0, 0, 1); }},
    {"unknown type 5", [](std::uint64_t) { return Header(rpc::kFrameMagic, 1, 5, 0, 0, 1); }},
    {"call id 0 on a call", [](std::uint64_t id) { return Frame(1, 0, CallBody(id, rpc::kIRobBrennicServer, 6, kRunArg)); }},
    {"call id on a one-way",
     [](std::uint64_t id) { return Frame(3, 5, CallBody(id, rpc::kIRobBrennicServer, 6, kRunArg)); }},
    {"reply to an unknown call", [](std::uint64_t) { return Frame(2, 77, {0, 0, 0, 0}); }},
    {"truncated args", [](std::uint64_t id) { return Frame(1, 1, CallBody(id, rpc::kIRobBrennicServer, 6, {1, 0})); }},
    {"trailing bytes",
     [](std::uint64_t id) {
       auto args = kRunArg;
       args.push_back(0);
       return Frame(1, 1, CallBody(id, rpc::kIRobBrennicServer, 6, args));
     }},
    {"flag byte not 0 or 1",
     [](std::uint64_t id) { return Frame(1, 1, CallBody(id, rpc::kIRobBrennicServer, 6, {2, 0, 0, 0, 0})); }},
    {"short call head", [](std::uint64_t) { return Frame(1, 1, {1, 0, 0}); }},
    {"unknown slot", [](std::uint64_t id) { return Frame(1, 1, CallBody(id, rpc::kIRobBrennicServer, 40, {})); }},
    {"slot below the first", [](std::uint64_t id) { return Frame(1, 1, CallBody(id, rpc::kIRobBrennicServer, 2, {})); }},
    {"interface index out of range",
     [](std::uint64_t id) { return Frame(1, 1, CallBody(id, rpc::kInterfaceCount, 3, {})); }},
    {"activator on an object", [](std::uint64_t id) { return Frame(1, 1, CallBody(id, rpc::kActivatorIndex, 3, {})); }},
    {"bad interface tag",
     [](std::uint64_t id) {
       // NoFileOperation(RobInParams present, no riid, interface tag 9)
       return Frame(1, 1, CallBody(id, rpc::kIRobBrennicServer, 19, {1, 0, 9}));
     }},
    {"interface mask out of range",
     [](std::uint64_t id) {
       rpc::WireWriter args;
       args.U8(1);  // RobInParams present
       args.U8(0);  // no riid
       args.U8(1);  // the sender's object
       args.U64(5);
       args.U32(1u << rpc::kInterfaceCount);
       for (int i = 0; i < 5; ++i) args.U32(0);
       return Frame(1, 1, CallBody(id, rpc::kIRobBrennicServer, 19, args.Buffer()));
     }},
    {"release of more than held",
     [](std::uint64_t id) {
       rpc::WireWriter w;
       w.U64(id);
       w.U32(1000);
       return Frame(4, 0, w.Buffer());
     }},
    {"release of none",
     [](std::uint64_t id) {
       rpc::WireWriter w;
       w.U64(id);
       w.U32(0);
       return Frame(4, 0, w.Buffer());
     }},
    {"one-way frame naming a blocking method",
     [](std::uint64_t id) { return Frame(3, 0, CallBody(id, rpc::kIRobBrennicServer, 6, kRunArg)); }},
    {"blocking call naming a one-way method",
     [](std::uint64_t id) { return Frame(1, 1, CallBody(id, rpc::kIRobCallback, 3, {0})); }},
    {"variant of another type",
     [](std::uint64_t id) {
       // Complete(present, status, vt = VT_I4)
       return Frame(3, 0, CallBody(id, rpc::kIRobCallback, 3, {1, 0, 0, 0, 0, 3, 0}));
     }},
};

// A connection of the server side whose peer is a raw socket the test writes to.
struct RawPeer {
  int fd = -1;
  std::shared_ptr<Connection> conn;
  ComPtr<FakeRemote> fake = MakeComObject<FakeRemote>();
  std::uint64_t id = 0;
  RawPeer() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd = fds[0];
    conn = Connection::Start(fds[1], Connection::Side::kServer, Me());
    id = conn->Export(fake->Unknown());
  }
  ~RawPeer() { ::close(fd); }
  void Send(const std::vector<std::uint8_t>& bytes) const {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Reads one frame (the reply), or nothing when the connection ends first. A peer
  // that neither answers nor closes within 10 s fails the test rather than hang it.
  // What a read brought beyond the frame waits for the next.
  std::vector<std::uint8_t> ReadFrame() {
    std::vector<std::uint8_t>& got = unread_;
    std::uint8_t b[4096];
    while (true) {
      const std::size_t size =
          got.size() >= rpc::kFrameHeaderSize ? rpc::kFrameHeaderSize + rpc::LoadLe32(got.data() + 8) : SIZE_MAX;
      if (got.size() >= size) {
        std::vector<std::uint8_t> frame(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(size));
        got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(size));
        return frame;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) {
        ADD_FAILURE() << "the connection neither answered nor closed";
        return {};
      }
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return {};
      got.insert(got.end(), b, b + n);
    }
  }
  std::vector<std::uint8_t> unread_;  // read beyond the last frame returned
};

TEST_F(ConnectionTest, WellFormedRawCallIsAnsweredAndKeepsTheConnection) {
  RawPeer peer;
  peer.fake->outNumber = 9;
  peer.Send(Frame(1, 3, CallBody(peer.id, rpc::kIRobBrennicServer, 6, kRunArg)));
  const auto reply = peer.ReadFrame();
  ASSERT_EQ(reply.size(), rpc::kFrameHeaderSize + 9);
  rpc::FrameHeader h{};
  ASSERT_TRUE(rpc::DecodeFrameHeader(reply.data(), &h));
  EXPECT_EQ(h.type, rpc::FrameType::kReply);
  EXPECT_EQ(h.callId, 3u);
  EXPECT_EQ(rpc::LoadLe32(reply.data() + 16), 0u);            // S_OK
  EXPECT_EQ(reply[20], 1);                                     // present
  EXPECT_EQ(rpc::LoadLe32(reply.data() + 21), 9u);            // the value
  // A call on an object it does not hold is answered, not a violation.
  peer.Send(Frame(1, 4, CallBody(peer.id + 100, rpc::kIRobBrennicServer, 6, kRunArg)));
  const auto gone = peer.ReadFrame();
  ASSERT_EQ(gone.size(), rpc::kFrameHeaderSize + 4);
  EXPECT_EQ(static_cast<HRESULT>(rpc::LoadLe32(gone.data() + 16)), RPC_E_DISCONNECTED);
  EXPECT_FALSE(peer.conn->Closed());
}

TEST_F(ConnectionTest, MalformedFrameClosesOnlyItsConnection) {
  Link other;
  for (const MalformedCase& c : kMalformed) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    peer.Send(c.bytes(peer.id));
    // The connection ends: the raw end reads its end of stream, and the export is released.
    EXPECT_TRUE(peer.ReadFrame().empty());
    ASSERT_TRUE(peer.fake->WaitForRefCount(1));
    EXPECT_TRUE(peer.conn->Closed());
    EXPECT_TRUE(peer.fake->Calls().empty());
    // The other connection goes on.
    LONG run = 0;
    ASSERT_EQ(other.ServerAs<IRobBrennicServer2>()->IsServerRunning(&run), S_OK);
    EXPECT_FALSE(other.client->Closed());
    EXPECT_FALSE(other.server->Closed());
  }
}

// ---- descriptors ----------------------------------------------------------------

constexpr char kMemoryFileName[] = "connection_test";

// The descriptors of this process open on a MemoryFile: whatever else the process
// opens and closes meanwhile does not count.
std::size_t OpenMemoryFiles() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    n += target.rfind(std::string("/memfd:") + kMemoryFileName, 0) == 0 ? 1 : 0;
  }
  return n;
}

// A file in memory holding bytes.
UniqueFd MemoryFile(const std::string& bytes) {
  UniqueFd fd(::memfd_create(kMemoryFileName, MFD_CLOEXEC));
  EXPECT_TRUE(fd);
  EXPECT_EQ(::pwrite(fd.Get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// A frame whose header announces descriptors (byte 6).
std::vector<std::uint8_t> FrameWith(std::uint8_t type, std::uint32_t callId, std::uint8_t descriptors,
                                    const std::vector<std::uint8_t>& body) {
  auto f = Header(rpc::kFrameMagic, rpc::kFrameVersion, type, descriptors, static_cast<std::uint32_t>(body.size()),
                  callId);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// DownloadFile(no RobInParams, src, "/hd0a/x") announcing one descriptor.
std::vector<std::uint8_t> DownloadCall(std::uint64_t id, std::uint32_t callId, const std::u16string& src) {
  rpc::WireWriter args;
  args.U8(0);
  const CComBSTR from(src), to(u"/hd0a/x");
  args.Bstr(from.Get());
  args.Bstr(to.Get());
  return FrameWith(1, callId, 1, CallBody(id, rpc::kIRobBrennicServer, 13, args.Buffer()));
}

// Writes bytes with descriptors (as many as a hostile peer likes) attached to the
// first of them.
void SendWith(int socket, const std::vector<std::uint8_t>& bytes, const std::vector<int>& descriptors) {
  iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  std::vector<std::uint8_t> control(CMSG_SPACE(sizeof(int) * descriptors.size()));
  if (!descriptors.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(rights), descriptors.data(), sizeof(int) * descriptors.size());
  }
  ASSERT_EQ(::sendmsg(socket, &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Text(const Bytes& b) { return Utf8(CComBSTR::Attach(rpc_test::BstrOf(b)).Get()); }

// What each call's descriptors held, by the call's first string.
std::map<std::string, std::vector<std::string>> FilesBySource(const std::vector<rpc_test::Seen>& calls) {
  std::map<std::string, std::vector<std::string>> by;
  for (const rpc_test::Seen& s : calls) by[Text(s.strings.at(0))] = s.files;
  return by;
}

std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& f, std::size_t from, std::size_t to) {
  const auto at = [&](std::size_t offset) { return f.begin() + static_cast<std::ptrdiff_t>(std::min(offset, f.size())); };
  return {at(from), at(to)};
}

// Each frame's descriptor reaches its own call, also when its frame comes in pieces,
// when one write brings the end of one frame with the start of the next, and when a
// frame is larger than one read.
TEST_F(ConnectionTest, DescriptorsArriveWithTheirFrameWhateverTheReadsCut) {
  RawPeer peer;
  const std::string large(80000, 'L');
  const auto first = DownloadCall(peer.id, 1, u"first");
  const auto second = DownloadCall(peer.id, 2, Utf8ToWide(large));
  const auto third = DownloadCall(peer.id, 3, u"third");
  const UniqueFd a = MemoryFile("first's"), b = MemoryFile("second's"), c = MemoryFile("third's");
  SendWith(peer.fd, Slice(first, 0, 1), {a.Get()});  // the first byte alone, with the descriptor
  peer.Send(Slice(first, 1, 7));                       // the header still incomplete
  std::vector<std::uint8_t> glued = Slice(first, 7, first.size());
  const auto start = Slice(second, 0, 100);
  glued.insert(glued.end(), start.begin(), start.end());
  SendWith(peer.fd, glued, {b.Get()});  // the end of one frame and the start of the next
  peer.Send(Slice(second, 100, second.size()));
  SendWith(peer.fd, third, {c.Get()});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(peer.ReadFrame().empty());
  ASSERT_TRUE(peer.fake->WaitForCalls(3));
  const auto files = FilesBySource(peer.fake->Calls());
  EXPECT_EQ(files.at("first"), std::vector<std::string>{"first's"});
  EXPECT_EQ(files.at(large), std::vector<std::string>{"second's"});
  EXPECT_EQ(files.at("third"), std::vector<std::string>{"third's"});
  EXPECT_FALSE(peer.conn->Closed());
}

// Through the proxy, from many threads at once: each call carries the file its path
// names, with a long second path so that frames wait in the sender's backlog.
TEST_F(ConnectionTest, ConcurrentDownloadsEachCarryTheirOwnFile) {
  Link link;
  ScopedTempDir dir("connection_test");
  auto server = link.ServerAs<IRobBrennicServer2>();
  constexpr int kCalls = 12;
  std::vector<HRESULT> results(kCalls, E_FAIL);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      const std::string path = (dir.Path() / std::to_string(i)).string();
      std::ofstream(path) << "content " << i;
      const CComBSTR src(Utf8ToWide(path)), far(std::u16string(100000, u'/'));
      results[static_cast<std::size_t>(i)] = server->DownloadFile(nullptr, src, far);
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(results, std::vector<HRESULT>(kCalls, S_OK));
  ASSERT_TRUE(link.serverFake->WaitForCalls(kCalls));
  for (const auto& [path, files] : FilesBySource(link.serverFake->Calls()))
    EXPECT_EQ(files, std::vector<std::string>{"content " + std::filesystem::path(path).filename().string()});
}

// A download's source must be a regular file the caller opens: anything else is
// refused before a frame is sent (a FIFO without blocking the caller).
TEST_F(ConnectionTest, ADownloadOfWhatIsNoRegularFileIsRefusedBeforeSending) {
  Link link;
  ScopedTempDir dir("connection_test");
  ASSERT_EQ(::mkfifo((dir.Path() / "fifo").c_str(), 0600), 0);
  struct Source {
    const char* name;
    HRESULT expected;
  };
  std::filesystem::create_directories(dir.Path() / "directory");
  for (const Source& s : {Source{"missing", MakeHr(0x80070002)}, Source{"fifo", E_INVALIDARG},
                          Source{"directory", E_INVALIDARG}}) {
    SCOPED_TRACE(s.name);
    const CComBSTR src(Utf8ToWide((dir.Path() / s.name).string())), dest(u"/hd0a/x");
    EXPECT_EQ(link.ServerAs<IRobBrennicServer2>()->DownloadFile(nullptr, src, dest), s.expected);
  }
  EXPECT_TRUE(link.serverFake->Calls().empty());
}

// An upload writes into a temporary file of the caller's beside the target, which is
// renamed over the target once the transfer completed, and removed otherwise: the
// old target stays whole, and no temporary file is left.
struct UploadCase {
  const char* name;
  HRESULT callResult;  // the server's answer to the call
  bool complete;       // the server completes the callback (else it lets go of it)
  HRESULT status;      // the completion's status
  bool targetIsDirectory;
  HRESULT heard;        // what the caller's callback hears (S_FALSE: nothing)
  const char* target;   // what the target holds afterwards
};

const UploadCase kUploads[] = {
    {"completed", S_OK, true, S_OK, false, S_OK, "the copy"},
    {"failed", S_OK, true, E_FAIL, false, E_FAIL, "old"},
    {"refused", E_ACCESSDENIED, false, S_OK, false, S_FALSE, "old"},
    {"never completed", S_OK, false, S_OK, false, S_FALSE, "old"},
    {"the copy cannot take the target's place", S_OK, true, S_OK, true, E_FAIL, ""},
};

TEST_F(ConnectionTest, AnUploadReplacesItsTargetWholeOrNotAtAll) {
  for (const UploadCase& c : kUploads) {
    SCOPED_TRACE(c.name);
    Link link;
    ScopedTempDir dir("connection_test");
    const std::filesystem::path target = dir.Path() / "target";
    if (c.targetIsDirectory) {
      std::filesystem::create_directories(target / "inside");
    } else {
      std::ofstream(target) << "old";
    }
    link.serverFake->uploadBytes = "the copy";
    link.serverFake->result = c.callResult;
    const ULONG callerRefs = link.clientFake->RefCount();
    RobInParams in{nullptr, link.clientFake->Unknown(), RobCallType::Async, 0, 7, 0, 0};
    const CComBSTR src(u"/hd0a/prog.mod"), dest(Utf8ToWide(target.string()));
    ASSERT_EQ(link.ServerAs<IRobBrennicServer2>()->UploadFile(&in, src, dest), c.callResult);
    ASSERT_TRUE(link.serverFake->WaitForCalls(1));
    rpc_test::Seen call = link.serverFake->Calls()[0];
    EXPECT_EQ(call.filesWritten, 1u);
    EXPECT_EQ(Text(call.strings[1]), target.string()) << "the path still travels, to be shown";
    if (c.complete) {
      ComPtr<_IRobCallback> settle;
      ASSERT_EQ(call.callback.As(IID__IRobCallback, &settle), S_OK);
      RobCompleteData done{c.status, VARIANT{VT_BSTR, SysAllocString(u"text")}, 7, 0};
      EXPECT_EQ(settle->Complete(&done), S_OK);
      VariantClear(&done.data);
    }
    // The settling callback goes once the server lets go of it; the caller's with it.
    call = rpc_test::Seen();
    link.serverFake->Forget();
    ASSERT_TRUE(link.clientFake->WaitForRefCount(callerRefs));
    const auto heard = link.clientFake->Calls();
    if (c.heard == S_FALSE) {
      EXPECT_TRUE(heard.empty());
    } else {
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0].status, c.heard);
      EXPECT_EQ(heard[0].numbers[0], 7u) << "userDef";
    }
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"target"}) << "a temporary file is left";
    if (!c.targetIsDirectory) {
      EXPECT_EQ(ReadText(target), c.target);
    }
  }
}

// A call's descriptors that its method does not take are closed when the call ends;
// descriptors that do not match the frames they came with close the connection, and
// every one of them with it. Nothing stays open either way.
struct DescriptorCase {
  const char* name;
  std::uint8_t type;
  std::uint8_t announced;
  int sent;
  bool keepsConnection;
};

const DescriptorCase kDescriptorCases[] = {
    {"a call whose method takes none", 1, 1, 1, true},
    {"sent with a call that announces none", 1, 0, 1, false},
    {"fewer than announced", 1, 2, 1, false},
    {"more than announced", 1, 1, 2, false},
    {"announced and none sent", 1, 1, 0, false},
    {"more than a frame may carry", 1, 0, rpc::kMaxFrameDescriptors + 1, false},
    {"announced by a one-way frame", 3, 1, 1, false},
};

TEST_F(ConnectionTest, DescriptorsNoCallTakesAreClosed) {
  for (const DescriptorCase& c : kDescriptorCases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    {
      std::vector<UniqueFd> files;
      std::vector<int> raw;
      for (int i = 0; i < c.sent; ++i) {
        files.push_back(MemoryFile("never read"));
        raw.push_back(files.back().Get());
      }
      const std::vector<std::uint8_t> args = c.type == 1 ? kRunArg : std::vector<std::uint8_t>{0};
      const std::uint16_t slot = c.type == 1 ? 6 : 3;
      const std::uint8_t index = c.type == 1 ? rpc::kIRobBrennicServer : rpc::kIRobCallback;
      SendWith(peer.fd, FrameWith(c.type, c.type == 1 ? 9 : 0, c.announced, CallBody(peer.id, index, slot, args)),
               raw);
    }
    if (c.keepsConnection) {
      EXPECT_FALSE(peer.ReadFrame().empty());  // the answer is sent once the call has ended
      EXPECT_FALSE(peer.conn->Closed());
    } else {
      // A frame served before the mismatch showed may still be answered; then the end.
      for (int frames = 0; frames < 2 && !peer.ReadFrame().empty(); ++frames) {
      }
      EXPECT_TRUE(peer.conn->Closed());
      ASSERT_TRUE(peer.fake->WaitForRefCount(1));  // its call, if any, has ended
    }
    EXPECT_EQ(OpenMemoryFiles(), 0u);
  }
}

// A peer may have only so many descriptors in calls being served at once.
TEST_F(ConnectionTest, APeerWithTooManyDescriptorsInCallsIsCutOff) {
  RawPeer peer;
  peer.fake->BlockAnswers();  // Reconnect waits: its descriptors stay in the call
  const std::size_t calls = rpc::kMaxDescriptorsInCalls / rpc::kMaxFrameDescriptors;
  for (std::size_t i = 0; i <= calls; ++i) {
    std::vector<UniqueFd> files;
    std::vector<int> raw;
    for (int k = 0; k < rpc::kMaxFrameDescriptors; ++k) {
      files.push_back(MemoryFile("held"));
      raw.push_back(files.back().Get());
    }
    SendWith(peer.fd,
             FrameWith(1, static_cast<std::uint32_t>(i + 1), rpc::kMaxFrameDescriptors,
                       CallBody(peer.id, rpc::kIRobBrennicServer, 5, {})),
             raw);
    if (i < calls) {
      ASSERT_TRUE(peer.fake->WaitForCalls(i + 1));
    }
  }
  EXPECT_TRUE(peer.ReadFrame().empty());  // cut off, and the blocked calls fail
  EXPECT_TRUE(peer.conn->Closed());
  peer.fake->Unblock();
  ASSERT_TRUE(peer.fake->WaitForRefCount(1));  // every call has ended
  EXPECT_EQ(OpenMemoryFiles(), 0u);
}

}  // namespace
