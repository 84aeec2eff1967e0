// The scanner's real probe, the hello exchange of the controller link protocol,
// against a tiny controller in the test on 127.0.0.1 that answers as told.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/status_codes.h"
#include "common/timing.h"
#include "components/link_protocol.h"
#include "components/network_scanner.h"
#include "fakes/com_object.h"
#include "fakes/fake_client.h"

namespace {

using link_protocol::FrameType;

// Decides only how the first decoded frame of a connection is answered; every later frame is
// recorded without a reply.
enum class Behaviour {
  kAnswer,      // HELLO_REPLY
  kSilent,      // reads, never answers
  kGarbage,     // bytes that are no frame
  kWrongFrame,  // a well-formed frame that is not HELLO_REPLY
};

// Accepts one connection at a time on 127.0.0.1 and plays a controller's side of
// the hello exchange; records the frame types each connection sent.
class HelloResponder {
 public:
  // Binds port 0 on loopback so the system picks a free port, which getsockname reads back; the
  // serving thread starts last, once listen_ and port_ are set.
  explicit HelloResponder(Behaviour behaviour, std::string systemId = "ctrl-7", std::string name = "Cell 7")
      : behaviour_(behaviour), systemId_(std::move(systemId)), name_(std::move(name)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(listen(listen_, 4), 0);
    EXPECT_EQ(getsockname(listen_, reinterpret_cast<sockaddr*>(&at), &size), 0);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Calling Stop here joins the serving thread even when a test ends without calling it.
  ~HelloResponder() { Stop(); }

  ULONG Port() const { return port_; }

  // Closes the listening socket: later connects are refused.
  void Stop() {
    // A second call, such as the destructor's after a test's own Stop, finds listen_ at -1 and
    // does nothing.
    if (listen_ < 0) return;
    shutdown(listen_, SHUT_RDWR);  // wakes the accept
    // Joined before close so the descriptor is not closed under a running accept4.
    thread_.join();
    close(listen_);
    listen_ = -1;
  }

  // The frame types of every connection handled so far, once n have ended.
  std::vector<std::vector<FrameType>> WaitConnections(std::size_t n) {
    // A connection is recorded only after the client has closed it, so waiting here lets a test
    // see frames sent after the reply, such as BYE; on timeout the check fails and whatever was
    // recorded is returned.
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::milliseconds(kFakeWaitMs), [&] { return connections_.size() >= n; }));
    return connections_;
  }

 private:
  // Handles connections one after another on this thread; accept4 fails once Stop has shut the
  // listening socket down, and that ends the loop.
  void Serve() {
    for (;;) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::vector<FrameType> received = Handle(fd);
      close(fd);
      // The entry is added after close, under mu_, and cv_ wakes any WaitConnections.
      std::lock_guard<std::mutex> lock(mu_);
      connections_.push_back(std::move(received));
      cv_.notify_all();
    }
  }

  // Reads frames until the client closes; answers the first as behaviour_ says.
  std::vector<FrameType> Handle(int fd) {
    // A fresh decoder per connection keeps one connection's bytes out of the next one's frames; a
    // partial or undecodable buffer just leads to another recv until the client closes.
    std::vector<FrameType> received;
    link_protocol::FrameDecoder decoder;
    std::uint8_t buffer[512];
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return received;
      decoder.Feed(buffer, static_cast<std::size_t>(n));
      link_protocol::Frame frame;
      while (decoder.Next(&frame) == link_protocol::FrameDecoder::Result::kFrame) {
        received.push_back(frame.type);
        // Only the first frame is answered, so a BYE after HELLO is recorded but gets no reply.
        if (received.size() == 1) Answer(fd);
      }
    }
  }

  void Answer(int fd) {
    std::vector<std::uint8_t> bytes;
    switch (behaviour_) {
      case Behaviour::kAnswer:
        // Version 5.6 is what the tests compare against major and minor.
        bytes = link_protocol::Encode(link_protocol::HelloReplyFrame(systemId_, name_, 5, 6));
        break;
      case Behaviour::kSilent:
        // Nothing is sent; the connection stays open until the probe gives up and closes it.
        return;
      case Behaviour::kGarbage:
        bytes = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
        break;
      case Behaviour::kWrongFrame:
        bytes = link_protocol::Encode(link_protocol::KeepaliveFrame());
        break;
    }
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE.
    EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  const Behaviour behaviour_;
  const std::string systemId_;
  const std::string name_;
  int listen_ = -1;
  ULONG port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<FrameType>> connections_;
  std::thread thread_;
};

TEST(HelloProbe, ReadsTheControllersGreetingAndSaysGoodbye) {
  // The single byte 0xC4 in the system id checks how non-ASCII text is converted: the probe must
  // yield U+00C4.
  HelloResponder controller(Behaviour::kAnswer, "ctrl-\xC4", "Cell 7");
  ProbeAnswer answer;
  ASSERT_EQ(HelloProbe(u"127.0.0.1", controller.Port(), &answer), S_OK);
  EXPECT_EQ(answer.systemId, u"ctrl-\u00C4") << "Windows-1252 text";
  EXPECT_EQ(answer.name, u"Cell 7");
  EXPECT_EQ(answer.major, 5u);
  EXPECT_EQ(answer.minor, 6u);
  // Waits for the probe's connection to end so that its BYE is in the record.
  const auto connections = controller.WaitConnections(1);
  EXPECT_EQ(connections.at(0), std::vector<FrameType>({FrameType::kHello, FrameType::kBye}));
}

// name becomes the test name suffix through the lambda given to INSTANTIATE_TEST_SUITE_P.
struct FailureCase {
  const char* name;
  Behaviour behaviour;
  HRESULT expected;
};

class HelloProbeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(HelloProbeFailure, FailsWithinItsTimeOut) {
  ScopedTimeScale fast(100);  // 20 ms for connect and answer
  HelloResponder controller(GetParam().behaviour);
  ProbeAnswer answer;
  // A silent controller runs into the timeout and counts as a connection failure, while garbage or
  // a frame other than HELLO_REPLY gives E_FAIL; in each case answer keeps its empty systemId.
  EXPECT_EQ(HelloProbe(u"127.0.0.1", controller.Port(), &answer), GetParam().expected);
  EXPECT_TRUE(answer.systemId.empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, HelloProbeFailure,
                         ::testing::Values(FailureCase{"Silent", Behaviour::kSilent, ROB_E_CONNECTION},
                                           FailureCase{"Garbage", Behaviour::kGarbage, E_FAIL},
                                           FailureCase{"WrongFrame", Behaviour::kWrongFrame, E_FAIL}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(HelloProbe, NobodyListeningIsAConnectionFailure) {
  HelloResponder controller(Behaviour::kAnswer);
  // The port is taken before Stop closes the listener, so the probe dials a loopback port that
  // nobody accepts on.
  const ULONG port = controller.Port();
  controller.Stop();
  ProbeAnswer answer;
  EXPECT_EQ(HelloProbe(u"127.0.0.1", port, &answer), ROB_E_CONNECTION);
}

TEST(HelloProbe, BadArgumentsAreRefused) {
  ProbeAnswer answer;
  EXPECT_EQ(HelloProbe(u"localhost", 5515, &answer), E_INVALIDARG);
  EXPECT_EQ(HelloProbe(u"127.0.0.1", 0, &answer), E_INVALIDARG);
  EXPECT_EQ(HelloProbe(u"127.0.0.1", 5515, nullptr), E_POINTER);
}

TEST(HelloProbe, TheScannerFindsAndLosesARealController) {
  HelloResponder controller(Behaviour::kAnswer);
  ComPtr<CNetworkScanner> scanner;
  ASSERT_EQ(CNetworkScanner::Create(&scanner), S_OK);
  // An interval of one hour keeps timed probes out of the test, so the events come from AddAddress
  // and RefreshForID.
  ASSERT_EQ(scanner->SetProbeInterval(3600 * 1000), S_OK);
  auto sink = MakeComObject<FakeEventSink>();
  RobEventParams params{nullptr, sink.Get(), 0, 0, 0, RobContainData::Data};
  ULONG cookie = 0;
  ASSERT_EQ(scanner->Subscribe(&params, &cookie), S_OK);

  // The first address added gets ID 1, which every call below uses.
  ASSERT_EQ(scanner->AddAddress(CComBSTR(u"127.0.0.1"), controller.Port()), S_OK);
  ASSERT_TRUE(sink->WaitEvents(1));
  EXPECT_EQ(sink->Events().at(0).data.text, u"1;1;1;");
  ULONG major = 0, minor = 0, port = 0;
  EXPECT_EQ(scanner->GetCtrlInfo(1, &major, &minor), S_OK);
  EXPECT_EQ(major, 5u);
  EXPECT_EQ(minor, 6u);
  EXPECT_EQ(scanner->GetCommPortNumber(1, &port), S_OK);
  EXPECT_EQ(port, controller.Port());
  CComBSTR name;
  EXPECT_EQ(scanner->GetCtrlName(1, &name), S_OK);
  EXPECT_EQ(name.View(), u"Cell 7");

  // After Stop the refresh probes a port that refuses connects; the second event differs from the
  // first only in its second field, 1 becoming 2.
  controller.Stop();
  ASSERT_EQ(scanner->RefreshForID(1), S_OK);
  ASSERT_TRUE(sink->WaitEvents(2));
  EXPECT_EQ(sink->Events().at(1).data.text, u"1;2;1;");
}

}  // namespace
