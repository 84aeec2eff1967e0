// The controller link against a controller on 127.0.0.1: the hello, requests and
// their exactly-once completion (reply, time-out, link loss), unsolicited events,
// keepalives, the receive interval, protocol faults, and the order and thread of
// every status report. Each test waits for what it expects; none sleeps.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/timing.h"
#include "components/ashlink_tcp.h"
#include "components/link_protocol.h"
#include "fakes/fake_client.h"
#include "link_peer.h"
#include "platform/codepage.h"
#include "platform/debug_output.h"

namespace lp = link_protocol;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The status a request completes with when its time-out passes with no reply.
constexpr HRESULT kTimedOut = MakeHr(0x800705B4);

// Unlike the framing tests' pattern, this one steps by 1, so seed 1 and size 16 run 1 to 16.
// Requests are compared against Rad(16, 1), the default buffer of Send.
Bytes Rad(std::size_t size, std::uint8_t seed) {
  Bytes rad(size);
  for (std::size_t i = 0; i < size; ++i) rad[i] = static_cast<std::uint8_t>(seed + i);
  return rad;
}

// A port on which nobody listens: bound once, then let go.
unsigned DeadPort() {
  // Binding to port 0 lets the system pick a free port, which getsockname reads back. The socket
  // never listens, and closing it frees the port, so a connect there finds no listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // sin_port is in network order, hence ntohs.
  return ntohs(address.sin_port);
}

// The link's own socket in this process: the one connected to `port` on 127.0.0.1.
int LinkSocketTo(unsigned port) {
  // Every open descriptor of this process is listed under /proc/self/fd. Names such as "." and
  // ".." give 0 from atoi, and descriptors that are not connected sockets fail getpeername and are
  // skipped.
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  for (dirent* entry = ::readdir(fds); entry != nullptr && found < 0; entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Matching on the peer's port picks the link's end. The controller's accepted socket in this
    // process has that port on its own side, and the link's port as its peer.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      found = fd;
  }
  ::closedir(fds);
  // -1 when /proc cannot be read or no descriptor matched; the first match ends the walk.
  return found;
}

// Holds client code inside a callback until opened. It opens itself when it goes, so
// that a failing test never leaves a link thread stuck in it.
class Gate {
 public:
  ~Gate() { Open(); }
  // Called on a link thread from inside a callback. It marks the gate entered and wakes
  // WaitEntered, then blocks until Open. Once open, the gate stays open, so later calls pass
  // straight through.
  void Pass() {
    std::unique_lock<std::mutex> hold(mu_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(hold, [this] { return open_; });
  }
  // Lets the test learn that a link thread is held. It returns false if none entered within
  // kFakeWaitMs.
  bool WaitEntered() {
    std::unique_lock<std::mutex> hold(mu_);
    return changed_.wait_for(hold, std::chrono::milliseconds(kFakeWaitMs), [this] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // Set by the first Pass and never cleared.
  bool entered_ = false;
  // Set by Open, called directly or by the destructor, and never cleared.
  bool open_ = false;
};

// One link, its monitor and its controller. The link goes first on destruction.
struct Rig {
  // The controller end; Connect goes to its Port() unless given another port.
  LinkPeer peer;
  // Registered with the link both for status reports and for unsolicited events.
  ComPtr<TestLinkMonitor> monitor = MakeComObject<TestLinkMonitor>();
  ComPtr<CAshlink> link = CAshlink::Create();

  HRESULT Connect(std::u16string_view sysid = u"", ULONG sendInterval = 0, ULONG rcvInterval = 0,
                  unsigned port = 0) {
    CComBSTR ip(u"127.0.0.1");
    CComBSTR expected(sysid);
    // The same monitor object answers for both interfaces, so statuses and events land in one
    // record.
    const LinkInterfacePair pairs[2] = {{&IID__IAshlinkMonitor, monitor->Unknown()},
                                        {&IID__IRobUnsolicited, monitor->Unknown()}};
    // A port of 0 means the peer's own port.
    return link->Connect(ip, expected, 4, port != 0 ? port : peer.Port(), sendInterval, rcvInterval, pairs, this);
  }
  // Connects and waits for the CONNECT report.
  void Up(ULONG sendInterval = 0, ULONG rcvInterval = 0) {
    // Up asserts, so callers wrap it in ASSERT_NO_FATAL_FAILURE and a failed connect ends the test
    // there.
    ASSERT_EQ(Connect(u"", sendInterval, rcvInterval), S_OK);
    ASSERT_TRUE(monitor->WaitStatuses(1));
    ASSERT_EQ(monitor->Statuses(), std::vector<ERCStatus>{BRENNIC_CONNECT});
  }
  HRESULT Send(FakeCallback* callback, ULONG service, ULONG userDef = 0x5A, ULONG timeOut = 0,
               const Bytes& rad = Rad(16, 1)) {
    RobInParams in{};
    // A null callback is passed on as a null pointer.
    in.pCallback = callback != nullptr ? callback->Unknown() : nullptr;
    in.userDef = userDef;
    in.timeOut = timeOut;
    // The link is given a copy, so rad itself stays as the test later compares it.
    Bytes copy = rad;
    return link->Send(static_cast<ULONG>(copy.size()), copy.data(), service, &in);
  }
  LONG Connected() {
    // Starts at -1, which the tests never expect, so a call that writes nothing can pass neither
    // as connected (1) nor as not connected (0).
    LONG connected = -1;
    link->IsConnected(&connected);
    return connected;
  }
  // A frame sent after others: once the monitor has its event, the link's I/O thread
  // has handled everything the controller sent before it.
  void Barrier(int eventsSoFar) {
    // eventsSoFar counts the events the monitor already holds, so this waits for exactly one more.
    ASSERT_TRUE(peer.Send(lp::EventFrame(0x999, Rad(12, 0))));
    ASSERT_TRUE(monitor->WaitEvents(eventsSoFar + 1));
  }
  // Disconnects and returns every status reported until that DISCONNECT.
  std::vector<ERCStatus> StatusesThroughDisconnect() {
    // Counted before Disconnect, so the wait below ends on the report Disconnect causes and not on
    // an earlier one.
    const int before = monitor->Calls().Count(MonitorOp::Status);
    EXPECT_EQ(link->Disconnect(), S_OK);
    EXPECT_TRUE(monitor->WaitStatuses(before + 1));
    // The whole list is returned, earlier reports included.
    return monitor->Statuses();
  }
};

// --- Connect ----------------------------------------------------------------------

TEST(LinkConnect, TheHelloCarriesTheIntervalsAndConnectIsReportedOnTheLinksThread) {
  Rig rig;
  // 4000 and 16000 are the send and receive intervals, which the hello must carry as its keepalive
  // and idle time-out in milliseconds.
  ASSERT_EQ(rig.Connect(u"", 4000, 16000), S_OK);
  ASSERT_TRUE(rig.monitor->WaitStatuses(1));
  EXPECT_EQ(rig.monitor->Statuses(), std::vector<ERCStatus>{BRENNIC_CONNECT});
  // The report comes from a link thread, not from the thread that called Connect.
  EXPECT_NE(rig.monitor->StatusThreads()[0], std::this_thread::get_id());
  EXPECT_EQ(rig.Connected(), 1);
  const std::vector<lp::Frame> hellos = rig.peer.Frames(lp::FrameType::kHello);
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].protocolMajor, lp::kProtocolMajor);
  EXPECT_EQ(hellos[0].keepaliveMs, 4000u);
  EXPECT_EQ(hellos[0].idleTimeoutMs, 16000u);
}

TEST(LinkConnect, TheSystemIdIsComparedIgnoringCase) {
  Rig rig;
  // The reply's id is in Windows-1252 bytes. Matching it to the UTF-16 expected id needs the code
  // page conversion and a case fold beyond ASCII.
  rig.peer.SetHelloReply(lp::HelloReplyFrame("Ctrl-\xE4", "", 1, 0));  // a-umlaut in Windows-1252
  EXPECT_EQ(rig.Connect(u"cTRL-\u00C4"), S_OK);
  EXPECT_EQ(rig.Connected(), 1);
}

struct RefusedCase {
  const char* name;
  std::u16string sysid;
  // How the peer meets the hello: reply, close, stay silent, or reply and then close.
  LinkPeer::HelloMode mode;
  // Replaces the peer's default hello reply.
  std::optional<lp::Frame> reply;
  // Sent as raw bytes in place of a hello reply frame.
  std::optional<Bytes> raw;
  // Connect goes to DeadPort() instead of the peer.
  bool deadPort;
  // Shortens the link's waits with ScopedTimeScale, so the silent case fails quickly.
  bool shortTimes;
};

std::vector<RefusedCase> RefusedCases() {
  // A well-formed reply whose only fault is its protocol major.
  lp::Frame major2 = lp::HelloReplyFrame("ctrl-1", "", 5, 2);
  major2.protocolMajor = 2;
  Bytes bad = lp::Encode(lp::HelloReplyFrame("ctrl-1", "", 5, 2));
  // Only the first byte, the magic, is changed.
  bad[0] = 0x5A;
  using M = LinkPeer::HelloMode;
  return {
      {"another system", u"ctrl-2", M::kReply, std::nullopt, std::nullopt, false, false},
      {"a prefix of the system id", u"ctrl-", M::kReply, std::nullopt, std::nullopt, false, false},
      {"protocol major 2", u"", M::kReply, major2, std::nullopt, false, false},
      {"a reply instead of the hello reply", u"", M::kReply, std::nullopt,
       lp::Encode(lp::ReplyFrame(1, 0, 0, {})), false, false},
      {"bad magic", u"", M::kReply, std::nullopt, bad, false, false},
      {"closed instead of answering", u"", M::kClose, std::nullopt, std::nullopt, false, false},
      {"never answers", u"", M::kSilent, std::nullopt, std::nullopt, false, true},
      {"nobody listens", u"", M::kReply, std::nullopt, std::nullopt, true, false},
  };
}

TEST(LinkConnect, ARefusedConnectFailsWithConnectionErrorAndReportsNothing) {
  for (const RefusedCase& c : RefusedCases()) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case, so no peer setting or report carries over from the last case.
    Rig rig;
    rig.peer.SetHelloMode(c.mode);
    if (c.reply) rig.peer.SetHelloReply(*c.reply);
    if (c.raw) rig.peer.SetHelloBytes(*c.raw);
    std::optional<ScopedTimeScale> shortTimes;
    // Engaged only for the case that needs it, and it ends with the iteration.
    if (c.shortTimes) shortTimes.emplace(100);
    // Each refusal surfaces as the same ROB_E_CONNECTION, whether the socket, the frame, the id or
    // the version failed.
    EXPECT_EQ(rig.Connect(c.sysid, 0, 0, c.deadPort ? DeadPort() : 0), ROB_E_CONNECTION);
    EXPECT_EQ(rig.Connected(), 0);
    // Reports come in order on one thread: the DISCONNECT is the first and only one.
    EXPECT_EQ(rig.StatusesThroughDisconnect(), std::vector<ERCStatus>{BRENNIC_DISCONNECT});
  }
}

TEST(LinkConnect, ConnectIsReportedBeforeTheLossThatFollowsAtOnce) {
  Rig rig;
  // The peer sends its hello reply and then closes at once, so the loss arrives while the connect
  // is still being reported.
  rig.peer.SetHelloMode(LinkPeer::HelloMode::kReplyThenClose);
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_TRUE(rig.monitor->WaitStatuses(2));
  EXPECT_EQ(rig.monitor->Statuses(), (std::vector<ERCStatus>{BRENNIC_CONNECT, BRENNIC_LINK_DOWN}));
  const std::vector<std::thread::id> threads = rig.monitor->StatusThreads();
  // Both reports come from one thread, which keeps them in order.
  EXPECT_EQ(threads[0], threads[1]);
}

// Whoever acts on the CONNECT report may send at once, on the reporting thread, before
// Connect has returned: the new link must be the one the send goes out on. Each
// cycle is one more chance for the report to overtake the link becoming current;
// a link that lets it do so fails this within the first few dozen cycles.
TEST(LinkConnect, ASendMadeOnTheConnectReportGoesOutOnTheNewLink) {
  constexpr int kCycles = 300;
  // Filled on the reporting thread before the CONNECT is recorded; read once it is.
  std::vector<HRESULT> sent;
  // One callback per cycle, kept so that each can be checked after its cycle.
  std::vector<ComPtr<FakeCallback>> callbacks;
  Rig rig;
  rig.peer.SetResponder([](const lp::Frame& request) { return lp::ReplyFrame(request.tag, 0, 1, {'u', 'p'}); });
  // Runs on the reporting thread before the report is recorded. It passes over the DISCONNECT
  // reports of earlier cycles.
  rig.monitor->SetBeforeStatus([&](ERCStatus status) {
    if (status != BRENNIC_CONNECT) return;
    callbacks.push_back(MakeComObject<FakeCallback>());
    // userDef is the cycle's number plus 1, since callbacks has just grown by one.
    sent.push_back(rig.Send(callbacks.back().Get(), 0x202, static_cast<ULONG>(callbacks.size())));
  });
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(rig.Connect(), S_OK);
    // Each cycle adds a CONNECT and a DISCONNECT, so cycle c waits for report 2c + 1. The hook ran
    // before that report was recorded, so the result of its send is already in.
    ASSERT_TRUE(rig.monitor->WaitStatuses(2 * cycle + 1));
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(cycle + 1));
    ASSERT_EQ(sent[cycle], S_OK);
    ASSERT_TRUE(callbacks[cycle]->WaitCompletions(1));
    const CompletionRecord done = callbacks[cycle]->Completions()[0];
    EXPECT_EQ(done.status, S_OK);
    EXPECT_EQ(done.userDef, static_cast<ULONG>(cycle + 1));
    EXPECT_EQ(done.data.text, u"up");
    ASSERT_EQ(rig.link->Disconnect(), S_OK);
    ASSERT_TRUE(rig.monitor->WaitStatuses(2 * cycle + 2));
  }
  // Exactly one request per cycle reached the controller: none was lost on a closed link or sent
  // twice.
  EXPECT_EQ(rig.peer.Frames(lp::FrameType::kRequest).size(), static_cast<std::size_t>(kCycles));
}

TEST(LinkConnect, FramesThatArriveWithTheHelloReplyAreNotLost) {
  Rig rig;
  // The hello reply and an event are written together, so they may arrive in one read.
  Bytes burst = lp::Encode(lp::HelloReplyFrame("ctrl-1", "", 5, 2));
  const Bytes event = lp::Encode(lp::EventFrame(7, Rad(20, 3)));
  burst.insert(burst.end(), event.begin(), event.end());
  rig.peer.SetHelloBytes(burst);
  ASSERT_EQ(rig.Connect(), S_OK);
  // The event reaches the monitor only if the bytes left over after the hello reply are carried
  // into the connected link's decoding.
  ASSERT_TRUE(rig.monitor->WaitEvents(1));
  EXPECT_EQ(rig.monitor->Events()[0].service, 7u);
  EXPECT_EQ(rig.monitor->Events()[0].bytes, Rad(20, 3));
}

// --- Requests ---------------------------------------------------------------------

struct ServiceCase {
  ULONG service;
  bool bytes;  // the answer arrives as a byte string, else as Windows-1252 text
};

TEST(LinkRequests, AReplyCompletesItsRequestOnceWithDataShapedByTheService) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Up());
  // Odd length, an embedded NUL, the euro sign (0x80) and y-diaeresis (0xFF).
  const Bytes answer = {'O', 'K', 0x00, 0x80, 0xFF};
  // The status echoes the service with the high bit set, and count is service + 1, so each
  // completion shows which request it answers.
  rig.peer.SetResponder([&](const lp::Frame& request) {
    return lp::ReplyFrame(request.tag, static_cast<std::int32_t>(0x80000000u | request.service), request.service + 1,
                          answer);
  });
  // Services 0x200 and 0x201 return raw bytes; the other three return text.
  const ServiceCase cases[] = {{0x200, true}, {0x201, true}, {0x202, false}, {0x1001, false}, {0x1002, false}};
  std::vector<ComPtr<FakeCallback>> callbacks;
  for (const ServiceCase& c : cases) {
    SCOPED_TRACE(c.service);
    callbacks.push_back(MakeComObject<FakeCallback>());
    FakeCallback* callback = callbacks.back().Get();
    // userDef 0x100 + service ties each completion to its case.
    ASSERT_EQ(rig.Send(callback, c.service, 0x100 + c.service), S_OK);
    // Each request completes before the next is sent, so the peer sees them in the order of cases.
    ASSERT_TRUE(callback->WaitCompletions(1));
    const CompletionRecord done = callback->Completions()[0];
    EXPECT_EQ(done.status, static_cast<LONG>(0x80000000u | c.service));
    EXPECT_EQ(done.userDef, 0x100 + c.service);
    EXPECT_EQ(done.count, c.service + 1);
    EXPECT_NE(done.thread, std::this_thread::get_id());
    // Both shapes travel as a BSTR: either raw bytes packed into it, or text converted from
    // Windows-1252.
    ASSERT_EQ(done.data.vt, VT_BSTR);
    if (c.bytes) {
      EXPECT_EQ(done.data.bytes, std::string(answer.begin(), answer.end()));
    } else {
      // The NUL is kept, 0x80 becomes U+20AC and 0xFF becomes U+00FF, so the length stays five.
      EXPECT_EQ(done.data.text, (std::u16string{u'O', u'K', u'\0', u'\u20AC', u'\u00FF'}));
    }
  }
  // The controller saw each request as it was given, under distinct non-zero tags.
  const std::vector<lp::Frame> requests = rig.peer.Frames(lp::FrameType::kRequest);
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].service, cases[i].service);
    EXPECT_EQ(requests[i].bytes, Rad(16, 1));
    EXPECT_NE(requests[i].tag, 0u);
    if (i > 0) {
      EXPECT_NE(requests[i].tag, requests[i - 1].tag);
    }
  }
  // A second reply to the same tag completes nothing, and the link lets go of each callback.
  ASSERT_TRUE(rig.peer.Send(lp::ReplyFrame(requests[0].tag, 0, 0, {'X'})));
  // No events came earlier, so this waits for the barrier's own event. By then the duplicate reply
  // has been handled.
  rig.Barrier(0);
  for (const ComPtr<FakeCallback>& callback : callbacks) {
    EXPECT_EQ(callback->Calls().Count(CallbackOp::Complete), 1);
    // Only the test's own reference is left: the link holds no callback once it has completed it.
    EXPECT_EQ(callback->RefCount(), 1u);
  }
}

TEST(LinkRequests, RepliesMayComeInAnyOrder) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Up());
  auto first = MakeComObject<FakeCallback>();
  auto second = MakeComObject<FakeCallback>();
  ASSERT_EQ(rig.Send(first.Get(), 0x202, 1), S_OK);
  ASSERT_EQ(rig.Send(second.Get(), 0x202, 2), S_OK);
  // Both requests must be on the peer's side before their tags can be read.
  ASSERT_TRUE(rig.peer.WaitFrames(lp::FrameType::kRequest, 2));
  const std::vector<lp::Frame> requests = rig.peer.Frames(lp::FrameType::kRequest);
  // The later request is answered first; the tag alone decides which callback completes.
  ASSERT_TRUE(rig.peer.Send(lp::ReplyFrame(requests[1].tag, 0, 0, {'b'})));
  ASSERT_TRUE(second->WaitCompletions(1));
  // Completing by tag leaves the other request pending.
  EXPECT_EQ(first->Calls().Count(CallbackOp::Complete), 0);
  ASSERT_TRUE(rig.peer.Send(lp::ReplyFrame(requests[0].tag, 0, 0, {'a'})));
  ASSERT_TRUE(first->WaitCompletions(1));
  EXPECT_EQ(first->Completions()[0].data.text, u"a");
  EXPECT_EQ(second->Completions()[0].data.text, u"b");
}

TEST(LinkRequests, ARequestWithoutAnAnswerTimesOutOnceAndALateReplyIsIgnored) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Up());
  auto callback = MakeComObject<FakeCallback>();
  // A 50 ms time-out, and no responder is set, so nothing answers.
  ASSERT_EQ(rig.Send(callback.Get(), 0x202, 0x33, 50), S_OK);
  ASSERT_TRUE(callback->WaitCompletions(1));
  const CompletionRecord done = callback->Completions()[0];
  EXPECT_EQ(done.status, kTimedOut);
  // A timed-out request gets no data and a count of 0, but its userDef still comes back.
  EXPECT_EQ(done.data.vt, VT_EMPTY);
  EXPECT_EQ(done.userDef, 0x33u);
  EXPECT_EQ(done.count, 0u);
  ASSERT_TRUE(rig.peer.WaitFrames(lp::FrameType::kRequest, 1));
  // The reply to the timed-out tag arrives late.
  ASSERT_TRUE(rig.peer.Send(lp::ReplyFrame(rig.peer.Frames(lp::FrameType::kRequest)[0].tag, 0, 0, {'L'})));
  rig.Barrier(0);
  EXPECT_EQ(callback->Calls().Count(CallbackOp::Complete), 1);
  EXPECT_EQ(callback->RefCount(), 1u);
  // A reply to a tag no longer pending is dropped, not treated as a protocol fault.
  EXPECT_EQ(rig.Connected(), 1);
}

TEST(LinkRequests, ARequestWithoutATimeOutOfItsOwnGetsTheDefault) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Up());
  // Set after Up, so only the request's own wait is shortened.
  ScopedTimeScale fast(300);  // the default becomes 100 ms
  auto callback = MakeComObject<FakeCallback>();
  // A timeOut of 0 takes the default.
  ASSERT_EQ(rig.Send(callback.Get(), 0x201, 1, 0), S_OK);
  ASSERT_TRUE(callback->WaitCompletions(1));
  EXPECT_EQ(callback->Completions()[0].status, kTimedOut);
}

TEST(LinkRequests, ARequestWithoutACallbackIsSentAndItsReplyDropped) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Up());
  rig.peer.SetResponder([](const lp::Frame& request) { return lp::ReplyFrame(request.tag, 0, 0, {'x'}); });
  // A null callback; the send itself still succeeds.
  ASSERT_EQ(rig.Send(nullptr, 0x202), S_OK);
  ASSERT_TRUE(rig.peer.WaitFrames(lp::FrameType::kRequest, 1));
  // The barrier shows that the reply was handled. The link stayed up, so the reply was dropped
  // without fault.
  rig.Barrier(0);
  EXPECT_EQ(rig.Connected(), 1);
}

TEST(LinkRequests, ACallbackThatDisconnectsFromInsideCompleteDoesNotHangTheLink) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Up());
  rig.peer.SetResponder([](const lp::Frame& request) { return lp::ReplyFrame(request.tag, 0, 0, {}); });
  auto callback = MakeComObject<FakeCallback>();
  // A raw pointer, since the rig keeps the reference and the link outlives the callback's run.
  CAshlink* link = rig.link.Get();
  // Disconnect is called from the link's own thread inside Complete, so it must not wait for that
  // thread to finish.
  callback->SetDuringComplete([link] { link->Disconnect(); });
  ASSERT_EQ(rig.Send(callback.Get(), 0x202), S_OK);
  ASSERT_TRUE(rig.monitor->WaitStatuses(2));
  EXPECT_EQ(rig.monitor->Statuses(), (std::vector<ERCStatus>{BRENNIC_CONNECT, BRENNIC_DISCONNECT}));
  // The connection to the controller was closed.
  EXPECT_TRUE(rig.peer.WaitEnded(1));
}

// --- Link loss ----------------------------------------------------------------------

TEST(LinkLoss, AVanishedControllerMeansLinkDownAndEveryPendingRequestFailsOnce) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Up());
  auto first = MakeComObject<FakeCallback>();
  auto second = MakeComObject<FakeCallback>();
  ASSERT_EQ(rig.Send(first.Get(), 0x202, 1), S_OK);
  ASSERT_EQ(rig.Send(second.Get(), 0x201, 2), S_OK);
  ASSERT_TRUE(rig.peer.WaitFrames(lp::FrameType::kRequest, 2));
  // The controller closes its end while two requests are outstanding.
  rig.peer.DropConnection();
  ASSERT_TRUE(rig.monitor->WaitStatuses(2));
  EXPECT_EQ(rig.monitor->Statuses(), (std::vector<ERCStatus>{BRENNIC_CONNECT, BRENNIC_LINK_DOWN}));
  // Each pending callback completes once with ROB_E_CONNECTION and no data.
  for (FakeCallback* callback : {first.Get(), second.Get()}) {
    ASSERT_TRUE(callback->WaitCompletions(1));
    EXPECT_EQ(callback->Completions()[0].status, ROB_E_CONNECTION);
    EXPECT_EQ(callback->Completions()[0].data.vt, VT_EMPTY);
  }
  EXPECT_EQ(first->Completions()[0].userDef, 1u);
  EXPECT_EQ(rig.Connected(), 0);
  // A send on the lost link fails at once and is never completed.
  auto late = MakeComObject<FakeCallback>();
  // ROB_E_NOT_CONNECTED, unlike the ROB_E_CONNECTION of a request lost in flight.
  EXPECT_EQ(rig.Send(late.Get(), 0x202), ROB_E_NOT_CONNECTED);
  // Releasing the link lets go of all it held, so the counts below are final.
  rig.link.Reset();
  EXPECT_EQ(late->Calls().Count(CallbackOp::Complete), 0);
  // The refused send kept no reference to its callback.
  EXPECT_EQ(late->RefCount(), 1u);
  EXPECT_EQ(first->Calls().Count(CallbackOp::Complete), 1);
  EXPECT_EQ(second->Calls().Count(CallbackOp::Complete), 1);
}

TEST(LinkLoss, ByeFromTheControllerIsALoss) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Up());
  // A bye from the controller yields LINK_DOWN, as a dropped connection does.
  ASSERT_TRUE(rig.peer.Send(lp::ByeFrame()));
  ASSERT_TRUE(rig.monitor->WaitStatuses(2));
  EXPECT_EQ(rig.monitor->Statuses()[1], BRENNIC_LINK_DOWN);
  // The link closes its end in answer.
  EXPECT_TRUE(rig.peer.WaitEnded(1));
}

TEST(LinkLoss, SilenceBeyondTheReceiveIntervalIsALoss) {
  Rig rig;
  // The receive interval is 100 ms and no responder is set, so the request goes unanswered and
  // nothing arrives past that interval.
  ASSERT_NO_FATAL_FAILURE(rig.Up(0, 100));
  auto callback = MakeComObject<FakeCallback>();
  ASSERT_EQ(rig.Send(callback.Get(), 0x202), S_OK);
  ASSERT_TRUE(rig.monitor->WaitStatuses(2));
  EXPECT_EQ(rig.monitor->Statuses()[1], BRENNIC_LINK_DOWN);
  ASSERT_TRUE(callback->WaitCompletions(1));
  EXPECT_EQ(callback->Completions()[0].status, ROB_E_CONNECTION);
  EXPECT_TRUE(rig.peer.WaitEnded(1));
}

struct FaultCase {
  const char* name;
  Bytes bytes;
};

std::vector<FaultCase> FaultCases() {
  const Bytes rad = Rad(12, 0);
  // A keepalive with its magic byte zeroed.
  Bytes badMagic = lp::Encode(lp::KeepaliveFrame());
  badMagic[0] = 0x00;
  // The cases cover two kinds of fault. First come the decoder's own refusals; 00 10 00 01 is a
  // length of 0x100001, one byte over 1 MiB. Then come frames that are well formed but may not
  // come from the controller, or may not come a second time.
  return {
      {"bad magic", badMagic},
      {"unknown type", {0xA5, 0x01, 0x0B, 0x00, 0, 0, 0, 0}},
      {"length above 1 MiB", {0xA5, 0x01, 0x04, 0x00, 0x00, 0x10, 0x00, 0x01}},
      {"reply with tag 0", {0xA5, 0x01, 0x04, 0x00, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"a hello from the controller", lp::Encode(lp::HelloFrame(1, 1))},
      {"a request from the controller", lp::Encode(lp::RequestFrame(5, 0x202, rad.data(), rad.size()))},
      {"a second hello reply", lp::Encode(lp::HelloReplyFrame("ctrl-1", "", 5, 2))},
  };
}

TEST(LinkLoss, AMalformedOrMisplacedFrameIsACommunicationError) {
  for (const FaultCase& c : FaultCases()) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Each case gets a fresh, connected rig, since the fault ends the link.
    ASSERT_NO_FATAL_FAILURE(rig.Up());
    auto callback = MakeComObject<FakeCallback>();
    ASSERT_EQ(rig.Send(callback.Get(), 0x202), S_OK);
    // The request is out before the fault, so it is still pending when the link fails.
    ASSERT_TRUE(rig.peer.WaitFrames(lp::FrameType::kRequest, 1));
    ASSERT_TRUE(rig.peer.SendRaw(c.bytes));
    ASSERT_TRUE(rig.monitor->WaitStatuses(2));
    // Faults in the stream are reported as COMM_ERROR, not as LINK_DOWN.
    EXPECT_EQ(rig.monitor->Statuses(), (std::vector<ERCStatus>{BRENNIC_CONNECT, BRENNIC_COMM_ERROR}));
    ASSERT_TRUE(callback->WaitCompletions(1));
    EXPECT_EQ(callback->Completions()[0].status, ROB_E_CONNECTION);
    EXPECT_EQ(rig.Connected(), 0);
    EXPECT_TRUE(rig.peer.WaitEnded(1));
  }
}

// --- Events and keepalives --------------------------------------------------------

TEST(LinkEvents, EventsReachTheMonitorInOrderOnTheLinksDeliveryThread) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Up());
  constexpr int kEvents = 50;
  // Services alternate between 7 and 0x202, and event i carries 12 + i bytes seeded with i, so
  // each event can be told apart.
  for (int i = 0; i < kEvents; ++i)
    ASSERT_TRUE(rig.peer.Send(lp::EventFrame(i % 2 == 0 ? 7 : 0x202, Rad(12 + i, static_cast<std::uint8_t>(i)))));
  ASSERT_TRUE(rig.monitor->WaitEvents(kEvents));
  const std::vector<MonitorEvent> events = rig.monitor->Events();
  for (int i = 0; i < kEvents; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].service, i % 2 == 0 ? 7u : 0x202u);
    EXPECT_EQ(events[i].length, 12 + i);
    EXPECT_EQ(events[i].bytes, Rad(12 + i, static_cast<std::uint8_t>(i)));
    // All events run on one delivery thread, which keeps them in order.
    EXPECT_EQ(events[i].thread, events[0].thread);
  }
  EXPECT_NE(events[0].thread, std::this_thread::get_id());
  // Events run on a different thread from the status reports.
  EXPECT_NE(events[0].thread, rig.monitor->StatusThreads()[0]);
}

// A client that takes its time inside Complete or Event holds up neither the reading
// nor the keepalives: the link stays up for as long as the controller keeps talking,
// however long the client takes.
struct SlowClientCase {
  const char* name;
  bool inEvent;  // else inside Complete
};

TEST(LinkEvents, AClientSlowerThanTheReceiveIntervalDoesNotLoseTheLink) {
  // A keepalive every 20 ms against a 300 ms receive interval. kKeepalives is 3 × 300 / 20 = 45,
  // about 900 ms of traffic, or three receive intervals.
  constexpr ULONG kSendInterval = 20;
  constexpr ULONG kRcvInterval = 300;
  // Keepalives enough to span several receive intervals.
  constexpr int kKeepalives = 3 * kRcvInterval / kSendInterval;
  for (const SlowClientCase& c : {SlowClientCase{"slow Complete", false}, SlowClientCase{"slow Event", true}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The hooks share the gate: a link thread may still be on its way out of Pass when
    // this iteration ends. It is opened on the way out, before the rig joins that thread.
    auto gate = std::make_shared<Gate>();
    // Declared after the rig, so it is destroyed first. That opens the gate even when an ASSERT
    // leaves the iteration early.
    struct OpenOnExit {
      std::shared_ptr<Gate> gate;
      ~OpenOnExit() { gate->Open(); }
    } openOnExit{gate};
    ASSERT_NO_FATAL_FAILURE(rig.Up(kSendInterval, kRcvInterval));
    auto callback = MakeComObject<FakeCallback>();
    if (c.inEvent) {
      // The event hook holds the delivery thread in Pass until the gate opens.
      rig.monitor->SetDuringEvent([gate] { gate->Pass(); });
      ASSERT_TRUE(rig.peer.Send(lp::EventFrame(0x202, Rad(12, 0))));
    } else {
      // The reply's Complete holds it in the same way.
      callback->SetDuringComplete([gate] { gate->Pass(); });
      rig.peer.SetResponder([](const lp::Frame& request) { return lp::ReplyFrame(request.tag, 0, 0, {'s'}); });
      ASSERT_EQ(rig.Send(callback.Get(), 0x202), S_OK);
    }
    // From here on, a link thread is held inside the client's code.
    ASSERT_TRUE(gate->WaitEntered());
    // The controller answers each keepalive of the link with one of its own.
    const int before = static_cast<int>(rig.peer.Frames(lp::FrameType::kKeepalive).size());
    // Each keepalive from the link is awaited and then answered, so traffic flows both ways
    // throughout. A link whose reading or keepalives waited on the held thread would stop sending,
    // or would see silence past 300 ms.
    for (int i = 1; i <= kKeepalives; ++i) {
      ASSERT_TRUE(rig.peer.WaitFrames(lp::FrameType::kKeepalive, before + i)) << "keepalive " << i;
      ASSERT_TRUE(rig.peer.Send(lp::KeepaliveFrame()));
    }
    // Releases the held thread before the barrier, which needs the delivery thread free.
    gate->Open();
    // In the event case, the held event already counts as one.
    rig.Barrier(c.inEvent ? 1 : 0);
    // No LINK_DOWN was reported while the client was held.
    EXPECT_EQ(rig.monitor->Statuses(), std::vector<ERCStatus>{BRENNIC_CONNECT});
    EXPECT_EQ(rig.Connected(), 1);
    if (!c.inEvent) {
      EXPECT_EQ(callback->Calls().Count(CallbackOp::Complete), 1);
    }
  }
}

TEST(LinkEvents, RepliesAndEventsReachTheClientInTheOrderTheyArrived) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Up());
  std::mutex mu;
  std::condition_variable grew;
  std::vector<std::string> seen;  // guarded by mu
  // Records from whichever link thread runs a hook, under mu.
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> hold(mu);
    seen.push_back(what);
    grew.notify_all();
  };
  auto callback = MakeComObject<FakeCallback>();
  callback->SetDuringComplete([&] { note("reply"); });
  rig.monitor->SetDuringEvent([&] { note("event"); });
  ASSERT_EQ(rig.Send(callback.Get(), 0x202), S_OK);
  ASSERT_TRUE(rig.peer.WaitFrames(lp::FrameType::kRequest, 1));
  const std::uint32_t tag = rig.peer.Frames(lp::FrameType::kRequest)[0].tag;
  // Event, reply and event go in a single write, so the link may read them together.
  Bytes burst = lp::Encode(lp::EventFrame(0x202, Rad(12, 1)));
  const Bytes reply = lp::Encode(lp::ReplyFrame(tag, 0, 0, {'r'}));
  const Bytes last = lp::Encode(lp::EventFrame(0x202, Rad(12, 2)));
  burst.insert(burst.end(), reply.begin(), reply.end());
  burst.insert(burst.end(), last.begin(), last.end());
  ASSERT_TRUE(rig.peer.SendRaw(burst));
  ASSERT_TRUE(rig.monitor->WaitEvents(2));
  ASSERT_TRUE(callback->WaitCompletions(1));
  // The hooks run around the recording the waits above look at: wait for all three.
  std::unique_lock<std::mutex> hold(mu);
  // The hooks may still be running when the record waits above return; five seconds bounds this
  // wait.
  ASSERT_TRUE(grew.wait_for(hold, std::chrono::seconds(5), [&] { return seen.size() >= 3; }));
  // Replies and events reach the client in the order they arrived.
  EXPECT_EQ(seen, (std::vector<std::string>{"event", "reply", "event"}));
  // The completion ran on the same thread as the events.
  EXPECT_EQ(callback->Completions()[0].thread, rig.monitor->Events()[0].thread);
}

// A request write that stalls, because the controller reads nothing, must not hold up
// the reading: the keepalive that falls due meanwhile does not queue behind it.
TEST(LinkEvents, AStalledRequestWriteDoesNotHoldUpTheReading) {
  constexpr int kEvents = 20;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Up(1, 0));  // a keepalive falls due every millisecond
  // The peer stops reading, so the link's writes fill the socket buffers.
  rig.peer.PauseReading(true);
  // The link's own socket, found through /proc, so that its send buffer can be shrunk.
  const int linkSocket = LinkSocketTo(rig.peer.Port());
  ASSERT_GE(linkSocket, 0);
  const int small = 4096;
  // With a 4096-byte send buffer, the buffers cannot hold the request.
  ASSERT_EQ(::setsockopt(linkSocket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  // A request of the largest size: it cannot fit the socket buffers, so its write
  // stalls until the controller reads again.
  const Bytes big = Rad(lp::kMaxBody - 8, 3);
  HRESULT sent = E_FAIL;
  // Send runs on its own thread, since it may not return while the write stalls.
  std::thread writer([&] { sent = rig.Send(nullptr, 0x201, 0, 0, big); });
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(rig.peer.Send(lp::EventFrame(0x202, Rad(12, static_cast<std::uint8_t>(i)))));
    // Each event must reach the monitor while the write is blocked; the loop stops at the first
    // that does not.
    if (!rig.monitor->WaitEvents(i + 1)) {
      ADD_FAILURE() << "event " << i << " did not arrive while the write stalled";
      break;
    }
  }
  // Reading resumes, so the stalled write can finish and the writer can be joined.
  rig.peer.PauseReading(false);
  writer.join();
  EXPECT_EQ(sent, S_OK);
  ASSERT_TRUE(rig.peer.WaitFrames(lp::FrameType::kRequest, 1));
  // The request arrived whole. A keepalive written into the middle of it would have made it
  // malformed.
  EXPECT_EQ(rig.peer.Frames(lp::FrameType::kRequest)[0].bytes, big);
  // Neither the stall nor the pause counted as a loss.
  EXPECT_EQ(rig.monitor->Statuses(), std::vector<ERCStatus>{BRENNIC_CONNECT});
}

TEST(LinkEvents, AnIdleLinkSendsKeepalives) {
  Rig rig;
  // A keepalive every 20 ms and no receive interval.
  ASSERT_NO_FATAL_FAILURE(rig.Up(20, 0));
  // Three keepalives with no other traffic show that they are sent on a timer.
  EXPECT_TRUE(rig.peer.WaitFrames(lp::FrameType::kKeepalive, 3));
  EXPECT_EQ(rig.Connected(), 1);
}

// --- Disconnect, reconnect, release ---------------------------------------------

TEST(LinkLifecycle, DisconnectReportsFailsPendingRequestsAndSaysBye) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Up());
  auto callback = MakeComObject<FakeCallback>();
  // userDef 9 must come back with the failure.
  ASSERT_EQ(rig.Send(callback.Get(), 0x202, 9), S_OK);
  ASSERT_TRUE(rig.peer.WaitFrames(lp::FrameType::kRequest, 1));
  // Disconnect reports DISCONNECT, not LINK_DOWN.
  EXPECT_EQ(rig.StatusesThroughDisconnect(), (std::vector<ERCStatus>{BRENNIC_CONNECT, BRENNIC_DISCONNECT}));
  ASSERT_TRUE(callback->WaitCompletions(1));
  EXPECT_EQ(callback->Completions()[0].status, ROB_E_CONNECTION);
  EXPECT_EQ(callback->Completions()[0].userDef, 9u);
  EXPECT_EQ(rig.Connected(), 0);
  // The link sends bye before closing its end.
  EXPECT_TRUE(rig.peer.WaitFrames(lp::FrameType::kBye, 1));
  EXPECT_TRUE(rig.peer.WaitEnded(1));
  auto late = MakeComObject<FakeCallback>();
  // After Disconnect, a send is refused at once.
  EXPECT_EQ(rig.Send(late.Get(), 0x202), ROB_E_NOT_CONNECTED);
}

TEST(LinkLifecycle, DisconnectAfterALossStillReportsDisconnect) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Up());
  rig.peer.DropConnection();
  ASSERT_TRUE(rig.monitor->WaitStatuses(2));
  // A loss already reported does not stop Disconnect from reporting DISCONNECT.
  EXPECT_EQ(rig.StatusesThroughDisconnect(),
            (std::vector<ERCStatus>{BRENNIC_CONNECT, BRENNIC_LINK_DOWN, BRENNIC_DISCONNECT}));
}

TEST(LinkLifecycle, ReconnectClosesAndOpensTheLinkToTheSameController) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Up());
  // Reconnect goes back to the controller of the last Connect.
  ASSERT_EQ(rig.link->Reconnect(), S_OK);
  ASSERT_TRUE(rig.monitor->WaitStatuses(3));
  EXPECT_EQ(rig.monitor->Statuses(), (std::vector<ERCStatus>{BRENNIC_CONNECT, BRENNIC_DISCONNECT, BRENNIC_CONNECT}));
  // The peer accepted two connections: the first, and the one Reconnect made.
  EXPECT_EQ(rig.peer.Accepted(), 2);
  rig.peer.SetResponder([](const lp::Frame& request) { return lp::ReplyFrame(request.tag, 0, 0, {'y'}); });
  auto callback = MakeComObject<FakeCallback>();
  ASSERT_EQ(rig.Send(callback.Get(), 0x202), S_OK);
  ASSERT_TRUE(callback->WaitCompletions(1));
  // Requests go out on the new connection.
  EXPECT_EQ(callback->Completions()[0].status, S_OK);
}

TEST(LinkLifecycle, ReconnectToAControllerThatIsGoneFailsAfterReportingDisconnect) {
  Rig rig;
  // The failed Connect reports nothing, as in the refused cases.
  ASSERT_EQ(rig.Connect(u"", 0, 0, DeadPort()), ROB_E_CONNECTION);
  // Reconnect aims at the same dead port and fails too, reporting one DISCONNECT. The Disconnect
  // below adds the second.
  EXPECT_EQ(rig.link->Reconnect(), ROB_E_CONNECTION);
  ASSERT_TRUE(rig.monitor->WaitStatuses(1));
  EXPECT_EQ(rig.StatusesThroughDisconnect(), (std::vector<ERCStatus>{BRENNIC_DISCONNECT, BRENNIC_DISCONNECT}));
}

TEST(LinkLifecycle, ConnectOverAnOpenLinkClosesItFirst) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Up());
  // A second Connect while the link is already up; the peer accepts it.
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_TRUE(rig.monitor->WaitStatuses(3));
  EXPECT_EQ(rig.monitor->Statuses(), (std::vector<ERCStatus>{BRENNIC_CONNECT, BRENNIC_DISCONNECT, BRENNIC_CONNECT}));
  // The first connection was closed.
  EXPECT_TRUE(rig.peer.WaitEnded(1));
  EXPECT_EQ(rig.Connected(), 1);
}

TEST(LinkLifecycle, ReleasingTheLinkCompletesPendingRequestsAndJoinsItsThreads) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Up());
  auto callback = MakeComObject<FakeCallback>();
  ASSERT_EQ(rig.Send(callback.Get(), 0x202), S_OK);
  // Drops the rig's only reference to the link. Pending requests, reports and threads are all
  // dealt with inside this call.
  rig.link.Reset();
  // Everything happened before the release returned.
  ASSERT_EQ(callback->Calls().Count(CallbackOp::Complete), 1);
  EXPECT_EQ(callback->Completions()[0].status, ROB_E_CONNECTION);
  // Neither the callback nor the monitor is still held by the link.
  EXPECT_EQ(callback->RefCount(), 1u);
  // Release reports no DISCONNECT.
  EXPECT_EQ(rig.monitor->Statuses(), std::vector<ERCStatus>{BRENNIC_CONNECT});
  EXPECT_EQ(rig.monitor->RefCount(), 1u);
  EXPECT_TRUE(rig.peer.WaitEnded(1));
}

TEST(LinkLifecycle, TheLastReleaseMayComeFromInsideAnEvent) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Up());
  // Detach hands the rig's reference to the hook, so the last release happens on the delivery
  // thread.
  CAshlink* link = rig.link.Detach();
  // The release runs on one of the link's own threads, which must not wait to join itself.
  rig.monitor->SetDuringEvent([link] { link->Release(); });
  ASSERT_TRUE(rig.peer.Send(lp::EventFrame(7, Rad(12, 0))));
  ASSERT_TRUE(rig.monitor->WaitEvents(1));
  // The I/O thread let itself go and closed the connection on its way out.
  EXPECT_TRUE(rig.peer.WaitEnded(1));
  // The release added no status report.
  EXPECT_EQ(rig.monitor->Statuses(), std::vector<ERCStatus>{BRENNIC_CONNECT});
}

TEST(LinkLifecycle, TheDumpListsPendingRequests) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Up());
  auto callback = MakeComObject<FakeCallback>();
  // No responder is set, so nothing answers this request before the dump.
  ASSERT_EQ(rig.Send(callback.Get(), 0x1002, 0xBEEF), S_OK);
  // Captures what is written to debug output while it lives.
  DebugCapture capture;
  ASSERT_EQ(rig.link->DumpMessages(0, nullptr, nullptr), S_OK);
  // The dump shows the connection state and the system id from the controller's hello reply.
  EXPECT_TRUE(capture.Contains("up, system ctrl-1")) << capture.Text();
  // Each pending request is listed with its service and userDef in hex, here 0x1002 and 0xbeef.
  EXPECT_TRUE(capture.Contains("service=0x1002 userDef=0xbeef")) << capture.Text();
}

}  // namespace
