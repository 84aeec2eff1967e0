// Client applications in processes of their own (rpc_test_client, the example
// client) against the real server process and a simulated controller in this test
// process: they share one server object and its events, one of them killed or
// stopped costs the others nothing, a peer of another user is refused, and a
// callback may call the server synchronously. Every test has its own registry,
// socket, controller address and port; the client processes it starts are killed by
// pid and reaped when the test ends.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "rpc/socket_path.h"
#include "client_process.h"
#include "server_process_fixture.h"
#include "tools/sim/controller_simulator.h"

namespace {

using rpc_test::ClientProcess;
using rpc_test::kLongWaitMs;
using rpc_test::ServerProcessTest;
using rpc_test::WaitReadable;

constexpr char kTestClient[] = RPC_TEST_CLIENT_PATH;
constexpr char kMinimalClient[] = MINIMAL_CLIENT_PATH;
constexpr HRESULT kDisconnected = MakeHr(0x80010108);  // RPC_E_DISCONNECTED
constexpr USHORT kDefaultLinkPort = 5515;              // where the example client's scanner probes

// The items of the simulated controller, by the url a client gives (the server puts
// the controller's address in place of the first segment).
constexpr char kSharedUrl[] = "/ctrl/SYS/Shared";
constexpr char kOwnUrl[] = "/ctrl/SYS/Own";
constexpr char kCounterUrl[] = "/ctrl/SYS/Counter";
constexpr char kTaskSlot[] = "slot:/ctrl/RAPID/T_ROB1";  // rpc_test_client opens an IPC slot there
ItemKey Key(const std::string& url) { return {url.substr(url.find('/', 1)), "Value", ""}; }

// A loopback address of this test alone: this process and a count.
std::string PrivateAddress() {
  static int count = 0;
  return "127.91." + std::to_string(::getpid() % 250 + 1) + "." + std::to_string(++count % 250 + 1);
}

class ClientProcessesTest : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    if (HasFatalFailure()) return;
    StartController(0);
    // The server is started by this process and watched from here, so that the test
    // kills it by pid at its end whatever the clients did.
    WatchServer();
  }

  void StartController(USHORT port) {
    SimConfig config;
    config.address = PrivateAddress();
    config.port = port;
    config.systemId = "RPC-CTRL-" + std::to_string(::getpid());
    for (const char* url : {kSharedUrl, kOwnUrl}) config.items.push_back({Key(url).url, "Value", "", "0"});
    SimItem counter{Key(kCounterUrl).url, "Value", "", "0"};
    counter.timerMs = 20;
    config.items.push_back(counter);
    std::string error;
    ASSERT_EQ(sim_.Start(config, &error), S_OK) << error;
  }

  // rpc_test_client subscribed to urls (userDef = position), once it said "ready".
  std::unique_ptr<ClientProcess> StartSubscriber(const std::vector<std::string>& urls) {
    std::vector<std::string> argv{kTestClient, "subscribe", sim_.Address(), std::to_string(sim_.Port()),
                                  sim_.SystemId()};
    argv.insert(argv.end(), urls.begin(), urls.end());
    auto client = std::make_unique<ClientProcess>(argv);
    EXPECT_TRUE(client->Started());
    EXPECT_TRUE(client->WaitLine("ready", kLongWaitMs)) << "the client did not subscribe: " << client->Passed();
    return client;
  }

  // The text of the next event of subscription `userDef` the client prints.
  static std::string NextEvent(ClientProcess& client, int userDef) {
    const std::string prefix = "event " + std::to_string(userDef) + " 0x00000000 ";
    const std::optional<std::string> line = client.WaitLine(prefix, kLongWaitMs);
    return line ? line->substr(prefix.size()) : "(no event)";
  }

  static HRESULT Ping(ClientProcess& client) {
    if (!client.Send("ping")) return E_FAIL;
    const std::optional<std::string> line = client.WaitLine("ping ", kLongWaitMs);
    return line ? static_cast<HRESULT>(std::stoul(line->substr(5, 10), nullptr, 16)) : E_FAIL;
  }

  bool WaitSubscriptions(int count) {
    return sim_.WaitStats([&](const SimStats& s) { return s.subscriptions == count; }, kLongWaitMs);
  }

  ControllerSimulator sim_;
};

TEST_F(ClientProcessesTest, TwoClientProcessesShareOneServerObjectAndBothReceiveItsEvents) {
  auto first = StartSubscriber({kSharedUrl});
  auto second = StartSubscriber({kSharedUrl});
  // One link, one subscription at the controller for both clients.
  EXPECT_EQ(sim_.Stats().subscriptions, 1);
  for (const char* value : {"one", "two"}) {
    ASSERT_EQ(sim_.SetValue(Key(kSharedUrl), value), S_OK);
    EXPECT_EQ(NextEvent(*first, 0), value);
    EXPECT_EQ(NextEvent(*second, 0), value);
  }
  for (ClientProcess* client : {first.get(), second.get()}) {
    client->CloseInput();
    EXPECT_TRUE(client->WaitLine("bye", kLongWaitMs));
    EXPECT_EQ(client->WaitExit(kLongWaitMs), 0);
  }
  EXPECT_TRUE(WaitSubscriptions(0)) << "the last client's unsubscribe did not reach the controller";
}

// The killed client's references go with its connection: its IPC slot is closed at
// once (the connection's end settles the process, where the monitor's sweep would
// take up to 30 s), and the server's next event for an item only it subscribed finds
// its sink gone and ends the controller's subscription.
TEST_F(ClientProcessesTest, AKilledClientLosesItsSubscriptionsAndTheOtherGoesOnUndisturbed) {
  auto survivor = StartSubscriber({kSharedUrl});
  auto victim = StartSubscriber({kSharedUrl, kOwnUrl, kTaskSlot});
  ASSERT_EQ(sim_.Stats().subscriptions, 2);
  ASSERT_EQ(sim_.OpenSlots().size(), 1u);
  const int requestsBefore = sim_.Stats().requests;
  victim->Signal(SIGKILL);
  EXPECT_EQ(victim->WaitExit(kLongWaitMs), 128 + SIGKILL);
  // The slot's closing is the one request the server sends for the killed client.
  EXPECT_TRUE(sim_.WaitStats([&](const SimStats& s) { return s.requests > requestsBefore; }, kLongWaitMs));
  EXPECT_TRUE(sim_.OpenSlots().empty()) << "the killed client's IPC slot is still open";

  ASSERT_EQ(sim_.SetValue(Key(kSharedUrl), "after"), S_OK);
  EXPECT_EQ(NextEvent(*survivor, 0), "after");
  ASSERT_EQ(sim_.SetValue(Key(kOwnUrl), "nobody"), S_OK);
  EXPECT_TRUE(WaitSubscriptions(1)) << "the controller still serves the killed client's item";
  ASSERT_EQ(sim_.SetValue(Key(kSharedUrl), "still"), S_OK);
  EXPECT_EQ(NextEvent(*survivor, 0), "still");
  EXPECT_EQ(Ping(*survivor), S_OK);
}

// A stopped client reads nothing: its backlog fills (4 MiB beyond what the sockets
// hold) and the server cuts it off, while the other client hears every event in
// order. Each event here is a frame of some 6 KB, so the stream is about three times
// what the stopped client could hold.
TEST_F(ClientProcessesTest, AStoppedClientIsCutOffWhileTheOtherReceivesEveryEvent) {
  constexpr int kEvents = 2000;
  const std::string padding(3000, 'x');
  auto reader = StartSubscriber({kSharedUrl});
  auto stopped = StartSubscriber({kSharedUrl});
  stopped->Signal(SIGSTOP);
  // The reader is read as the events come: a client whose callbacks fell 4 MiB
  // behind would cut itself off.
  for (int i = 1; i <= kEvents; ++i) {
    ASSERT_EQ(sim_.SetValue(Key(kSharedUrl), std::to_string(i) + ":" + padding), S_OK);
    const std::string text = NextEvent(*reader, 0);
    ASSERT_EQ(text.substr(0, text.find(':')), std::to_string(i)) << "event " << i << " of the reader";
  }
  stopped->Signal(SIGCONT);
  const HRESULT hr = Ping(*stopped);
  EXPECT_EQ(hr, kDisconnected) << std::hex << hr;
  EXPECT_EQ(Ping(*reader), S_OK);
}

// Each callback below calls the server synchronously from inside the library's
// delivery of a completion or an event; the calls answer as from any other thread.
TEST_F(ClientProcessesTest, ACallbackMayCallTheServerSynchronously) {
  ComPtr<IUnknown> scanner;
  ULONG scannerId = 0;
  ComPtr<IRobBrennicServer2> server;
  const std::u16string address = Utf8ToWide(sim_.Address());
  ASSERT_EQ(RobCreateScanner(address, sim_.Port(), &scanner), S_OK);
  ASSERT_EQ(RobFindController(scanner.Get(), Utf8ToWide(sim_.SystemId()), kLongWaitMs, &scannerId), S_OK);
  ASSERT_EQ(RobGetServer(address, Utf8ToWide(sim_.SystemId()), scanner.Get(), scannerId, &server), S_OK);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<HRESULT, LONG>> nested;  // the calls' results and what they told
  auto record = [&] {
    LONG run = -1;
    const HRESULT hr = server->IsServerRunning(&run);
    std::lock_guard<std::mutex> hold(mutex);
    nested.emplace_back(hr, run);
    changed.notify_all();
  };
  auto waitCalls = [&](size_t n) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::milliseconds(kLongWaitMs), [&] { return nested.size() >= n; });
  };
  auto callback = RobMakeCallback([&](HRESULT, const VARIANT&, ULONG userDef) {
    if (userDef == 1) record();  // the Connect completion
  });
  auto sink = RobMakeEventSink([&](const RobEventData&) { record(); });

  GUID callbackIid = IID__IRobCallback;
  GUID sinkIid = IID__IRobObjectEvents;
  RobInParams in{&callbackIid, callback.Get(), RobCallType::Async, kLongWaitMs, 1, 0, 0};
  CComBSTR none(u"");
  ASSERT_EQ(server->Connect(&in, CComBSTR(address), none, 0), S_OK);
  ASSERT_TRUE(waitCalls(1)) << "the call inside Complete did not return";
  RobEventParams ev{&sinkIid, sink.Get(), 0, 1000, 0, RobContainData::Data};
  in.userDef = 2;
  ULONG cookie = 0;
  ASSERT_EQ(server->SubscribeOnEventUsingFilter(&in, &ev, CComBSTR(Utf8ToWide(kSharedUrl)), CComBSTR(u"Value"), none,
                                                0, &cookie, 0),
            S_OK);
  ASSERT_TRUE(WaitSubscriptions(1));
  ASSERT_EQ(sim_.SetValue(Key(kSharedUrl), "nested"), S_OK);
  ASSERT_TRUE(waitCalls(2)) << "the call inside OnChange did not return";
  {
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(nested[0].first, S_OK) << "inside Complete";
    EXPECT_NE(nested[0].second, -1) << "inside Complete: the out value did not come back";
    EXPECT_EQ(nested[1].first, S_OK) << "inside OnChange";
    EXPECT_EQ(nested[1].second, 1) << "inside OnChange: an event comes within the session";
  }
  in.userDef = 3;
  EXPECT_EQ(server->UnsubscribeOnEvent(&in, cookie, 0), S_OK);
  EXPECT_EQ(server->Disconnect(&in, 0), S_OK);
}

// A process of another user, neither root nor in the client group, reaches the
// socket (its file is opened to everyone for this) and is cut off before anything
// is read; the server goes on serving its clients.
TEST_F(ClientProcessesTest, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  const std::string path = rpc::ServerSocketPath();
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());

  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls past fork. Exit 0: the server closed the
    // connection; 2: could not become the other user or connect; 3: it stayed open.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, 65534) != 0 ||
        ::syscall(SYS_setuid, 65534) != 0)
      ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    pollfd p{fd, POLLIN, 0};
    char byte;
    if (::poll(&p, 1, kLongWaitMs) != 1 || ::read(fd, &byte, 1) > 0) ::_exit(3);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not connect as the other user; 3: the connection stayed open";
  auto client = StartSubscriber({kSharedUrl});
  EXPECT_EQ(Ping(*client), S_OK);
}

// The example application of docs/ runs against the simulated controller as its
// documentation says, reading a value and then the counter's events.
TEST_F(ClientProcessesTest, TheExampleClientRunsAgainstTheSimulator) {
  sim_.Stop();
  StartController(kDefaultLinkPort);  // the example's scanner probes the default link port
  ClientProcess example({kMinimalClient, sim_.Address(), sim_.SystemId(), kCounterUrl, "Value", "3"});
  ASSERT_TRUE(example.Started());
  EXPECT_EQ(example.WaitExit(60000), 0);
  EXPECT_TRUE(example.WaitLine("event ", 0)) << "it printed no event";
}

}  // namespace
