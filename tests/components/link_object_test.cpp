// The controller link object without a controller: creation through its class
// object, its interfaces, and every call that must fail before a socket is touched.
#include <gtest/gtest.h>

#include <vector>

#include "components/ashlink_tcp.h"
#include "components/component_class_factory.h"
#include "components/rob_wait.h"
#include "fakes/fake_client.h"
#include "link_peer.h"
#include "platform/debug_output.h"

namespace {

// Sixteen bytes of 0x11, long enough to pass Send's size checks, so a call with them fails only on
// the link state.
std::vector<BYTE> Rad() { return std::vector<BYTE>(16, 0x11); }

// Each test gets a new link and one monitor object that serves as both the monitor and the
// unsolicited-event interface; SetUp stops the test when creation failed.
class LinkObjectTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(link_); }

  // Fills Connect's other arguments with fixed values so each test varies only the address, the
  // port and the interface pairs.
  HRESULT ConnectWith(BSTR ip, ULONG port, const LinkInterfacePair* pairs) {
    return link_->Connect(ip, nullptr, 1, port, 0, 0, pairs, nullptr);
  }

  ComPtr<TestLinkMonitor> monitor_ = MakeComObject<TestLinkMonitor>();
  ComPtr<CAshlink> link_ = CAshlink::Create();
};

TEST(LinkObject, TheClassObjectMakesLinksThatAnswerTheirInterfaces) {
  ComPtr<IClassFactory> factory = ComponentClassFactory<CAshlink>::Create();
  ASSERT_TRUE(factory);
  ComPtr<IAshlink> link;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IAshlink, reinterpret_cast<void**>(link.ReleaseAndGetAddressOf())),
            S_OK);
  ComPtr<IComponentTrace> trace;
  EXPECT_EQ(link.As(IID_IComponentTrace, &trace), S_OK);
  ComPtr<IUnknown> unknown;
  ASSERT_EQ(link.As(IID_IUnknown, &unknown), S_OK);
  // COM identity: querying IUnknown must give the same pointer as the object's own IUnknown base.
  EXPECT_EQ(unknown.Get(), static_cast<IUnknown*>(link.Get()));
  ComPtr<IUnknown> other;
  // An unsupported interface gives E_NOINTERFACE and leaves the out pointer null.
  EXPECT_EQ(link.As(IID_IRobWait, &other), E_NOINTERFACE);
  EXPECT_FALSE(other);
}

TEST_F(LinkObjectTest, TheTraceLevelIsKeptUntilChanged) {
  ULONG level = 99;
  EXPECT_EQ(link_->GetTraceLevel(&level), S_OK);
  EXPECT_EQ(level, 0u);
  EXPECT_EQ(link_->SetTraceLevel(0x3, 500), S_OK);
  EXPECT_EQ(link_->GetTraceLevel(&level), S_OK);
  EXPECT_EQ(level, 0x3u);
  EXPECT_EQ(link_->GetTraceLevel(nullptr), E_POINTER);
}

TEST_F(LinkObjectTest, ADumpBeforeAnyConnectSaysSo) {
  // DebugCapture collects the debug output written while it lives.
  DebugCapture capture;
  EXPECT_EQ(link_->DumpMessages(0, nullptr, nullptr), S_OK);
  EXPECT_TRUE(capture.Contains("never connected")) << capture.Text();
}

TEST_F(LinkObjectTest, ConnectRefusesMissingOrWrongArguments) {
  CComBSTR ip(u"127.0.0.1");
  auto noMonitor = MakeComObject<FakeCallback>();
  const LinkInterfacePair good[2] = {{&IID__IAshlinkMonitor, monitor_->Unknown()},
                                     {&IID__IRobUnsolicited, monitor_->Unknown()}};
  const LinkInterfacePair missing[2] = {{&IID__IAshlinkMonitor, nullptr}, {&IID__IRobUnsolicited, monitor_->Unknown()}};
  const LinkInterfacePair wrong[2] = {{&IID__IAshlinkMonitor, noMonitor->Unknown()},
                                      {&IID__IRobUnsolicited, monitor_->Unknown()}};
  // A null address, a null pair array or a null interface in a pair gives E_POINTER; ports 0 and
  // 65536 give E_INVALIDARG; an object that is not a monitor gives E_NOINTERFACE.
  EXPECT_EQ(ConnectWith(nullptr, 5515, good), E_POINTER);
  EXPECT_EQ(ConnectWith(ip, 5515, nullptr), E_POINTER);
  EXPECT_EQ(ConnectWith(ip, 5515, missing), E_POINTER);
  EXPECT_EQ(ConnectWith(ip, 0, good), E_INVALIDARG);
  EXPECT_EQ(ConnectWith(ip, 65536, good), E_INVALIDARG);
  EXPECT_EQ(ConnectWith(ip, 5515, wrong), E_NOINTERFACE);
  // None of them took a reference it kept, and none counts as a connect to report on.
  EXPECT_EQ(noMonitor->RefCount(), 1u);
  EXPECT_EQ(monitor_->RefCount(), 1u);
  // Reconnect finds no earlier connect to repeat, so the refused calls left the link unconnected.
  EXPECT_EQ(link_->Reconnect(), ROB_E_NOT_CONNECTED);
}

TEST_F(LinkObjectTest, SendChecksItsBufferBeforeTheLink) {
  // big is one byte longer than fits: the largest body Send takes is kMaxBody - 8 bytes, so fits
  // passes every check and fails only because nothing is connected.
  std::vector<BYTE> big(link_protocol::kMaxBody - 7, 0);
  std::vector<BYTE> small(11, 0);
  std::vector<BYTE> fits(link_protocol::kMaxBody - 8, 0);
  // The checks run in order: a null buffer, then an 11-byte buffer, then an oversized one, and
  // only then the link state.
  EXPECT_EQ(link_->Send(16, nullptr, 0x202, nullptr), E_POINTER);
  EXPECT_EQ(link_->Send(static_cast<ULONG>(small.size()), small.data(), 0x202, nullptr), E_INVALIDARG);
  EXPECT_EQ(link_->Send(static_cast<ULONG>(big.size()), big.data(), 0x202, nullptr), ROB_E_MESSAGE_TOO_LARGE);
  EXPECT_EQ(link_->Send(static_cast<ULONG>(fits.size()), fits.data(), 0x202, nullptr), ROB_E_NOT_CONNECTED);
}

TEST_F(LinkObjectTest, SendBeforeAnyConnectFailsAtOnceAndNeverCompletes) {
  auto callback = MakeComObject<FakeCallback>();
  RobInParams in{};
  in.pCallback = callback->Unknown();
  std::vector<BYTE> rad = Rad();
  EXPECT_EQ(link_->Send(static_cast<ULONG>(rad.size()), rad.data(), 0x202, &in), ROB_E_NOT_CONNECTED);
  link_.Reset();  // joins the link's threads: anything queued has run
  // The failed Send must neither call Complete later nor keep a reference to the callback.
  EXPECT_EQ(callback->Calls().Count(CallbackOp::Complete), 0);
  EXPECT_EQ(callback->RefCount(), 1u);
}

TEST_F(LinkObjectTest, DisconnectBeforeAnyConnectReportsNothing) {
  // Disconnect without a connection succeeds, IsConnected overwrites 7 with 0, and once the link
  // is released no Status has reached the monitor.
  EXPECT_EQ(link_->Disconnect(), S_OK);
  LONG connected = 7;
  EXPECT_EQ(link_->IsConnected(&connected), S_OK);
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(link_->IsConnected(nullptr), E_POINTER);
  link_.Reset();
  EXPECT_EQ(monitor_->Calls().Count(MonitorOp::Status), 0);
}

}  // namespace
