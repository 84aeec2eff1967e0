// Trace control of the whole process through any server object: the trace level and
// its three selectors, the hand-off to the controller link and Ferrow, and the
// thread-table dump on the console.
#include <gtest/gtest.h>

#include <optional>

#include "platform/debug_output.h"
#include "server_test_support.h"

namespace server_test {
namespace {

// Fixture for trace control through one created server. TraceOf and Level fold their HRESULT
// checks into non-fatal expectations, so a failure is reported and the test goes on. level_ is a
// ScopedTraceLevel built from kInitialTraceLevel, because the trace level belongs to the whole
// process and not to a single server object.
class TraceControlTest : public ServerTest {
 protected:
  TraceControlTest() : level_(kInitialTraceLevel) {}

  // The query goes through the IRobBrennicServer2 pointer. If it fails, the failed expectation is
  // recorded and an empty pointer is returned.
  ComPtr<IRobBrennicServerTrace> TraceOf(IRobBrennicServer2* server) {
    ComPtr<IRobBrennicServerTrace> trace;
    EXPECT_EQ(ComPtr<IRobBrennicServer2>(server).As(IID_IRobBrennicServerTrace, &trace), S_OK);
    return trace;
  }
  // Reads the stored level through GetTraceLevel. If the call fails, a failure is recorded and 0
  // is returned.
  static ULONG Level(IRobBrennicServerTrace* trace) {
    ULONG level = 0;
    EXPECT_EQ(trace->GetTraceLevel(&level), S_OK);
    return level;
  }
  // Only link 0 and Ferrow 0 are read, because every test here creates a single server.
  std::vector<AshlinkTraceCall> LinkTraces() { return LinkOf(0)->TraceCalls(); }
  std::vector<FerrowCall> FerrowTraces(FerrowOp op) { return FerrowOf(0)->CallsOf(op); }

  ScopedTraceLevel level_;
};

// 0x14001 is none of the three selectors, so it is stored as the new level and passed on
// unchanged. The second argument, 77, reaches the link as its time and Ferrow as its second
// number.
TEST_F(TraceControlTest, AnyOtherValueBecomesTheLevelIsTracedAndReachesBothComponents) {
  ComPtr<IRobBrennicServer2> server = Create();
  ComPtr<IRobBrennicServerTrace> trace = TraceOf(server.Get());
  DebugCapture capture;

  ASSERT_EQ(trace->SetTraceLevel(0x14001, 77), S_OK);
  EXPECT_EQ(Level(trace.Get()), 0x14001u);
  // The trace prints the level in decimal: 0x14001 is 65536 + 16384 + 1, which is 81921.
  EXPECT_TRUE(capture.Contains("CRobBrennicServer::SetTraceLevel to 81921\n"));
  ASSERT_EQ(LinkTraces().size(), 1u);
  EXPECT_EQ(LinkTraces()[0].op, AshlinkOp::SetTraceLevel);
  EXPECT_EQ(LinkTraces()[0].first, 0x14001u);
  EXPECT_EQ(LinkTraces()[0].time, 77u);
  ASSERT_EQ(FerrowTraces(FerrowOp::SetTraceLevel).size(), 1u);
  EXPECT_EQ(FerrowTraces(FerrowOp::SetTraceLevel)[0].numbers, (std::vector<LONG>{0x14001, 77}));
}

// kTraceLevelKeep leaves the stored 0x300 in place and writes no level line. The link and Ferrow
// still get the call, with the selector itself as the level.
TEST_F(TraceControlTest, Selector128KeepsTheLevelAndStillReachesTheComponents) {
  ComPtr<IRobBrennicServer2> server = Create();
  ComPtr<IRobBrennicServerTrace> trace = TraceOf(server.Get());
  SetTraceLevelValue(0x300);
  DebugCapture capture;

  ASSERT_EQ(trace->SetTraceLevel(kTraceLevelKeep, 5), S_OK);
  EXPECT_EQ(Level(trace.Get()), 0x300u);
  EXPECT_FALSE(capture.Contains("SetTraceLevel to"));
  ASSERT_EQ(LinkTraces().size(), 1u);
  EXPECT_EQ(LinkTraces()[0].first, kTraceLevelKeep);
  EXPECT_EQ(FerrowTraces(FerrowOp::SetTraceLevel).size(), 1u);
}

// The event-database selector is stored and traced like an ordinary level (1024). It is not handed
// to the link or to Ferrow.
TEST_F(TraceControlTest, Selector1024IsStoredAndGoesToTheEventDatabaseNotTheComponents) {
  ComPtr<IRobBrennicServer2> server = Create();
  ComPtr<IRobBrennicServerTrace> trace = TraceOf(server.Get());
  DebugCapture capture;

  ASSERT_EQ(trace->SetTraceLevel(kTraceLevelPrintEventDatabase, 0), S_OK);
  EXPECT_EQ(Level(trace.Get()), 1024u);
  EXPECT_TRUE(capture.Contains("CRobBrennicServer::SetTraceLevel to 1024\n"));
  EXPECT_TRUE(LinkTraces().empty());
  EXPECT_TRUE(FerrowTraces(FerrowOp::SetTraceLevel).empty());
}

// The print-clients selector writes exactly one piece: the size of the interface table, which is 0
// here. The level stays at 0x300 and the link gets nothing.
TEST_F(TraceControlTest, Selector2048PrintsTheClientTableAndChangesNothing) {
  ComPtr<IRobBrennicServer2> server = Create();
  ComPtr<IRobBrennicServerTrace> trace = TraceOf(server.Get());
  SetTraceLevelValue(0x300);
  DebugCapture capture;

  ASSERT_EQ(trace->SetTraceLevel(kTraceLevelPrintClients, 0), S_OK);
  EXPECT_EQ(Level(trace.Get()), 0x300u);
  EXPECT_EQ(capture.Pieces(), (std::vector<std::string>{"Number of interfaces in table 0\n"}));
  EXPECT_TRUE(LinkTraces().empty());
}

// A link that refuses IID_IComponentTrace stops the hand-off there. Neither SetTraceLevel nor
// DumpMessages reaches Ferrow, and both calls still return S_OK.
TEST_F(TraceControlTest, LinkWithoutTraceInterfaceEndsTheHandOffBeforeFerrow) {
  ComPtr<IRobBrennicServer2> server = Create();
  ComPtr<IRobBrennicServerTrace> trace = TraceOf(server.Get());
  LinkOf(0)->SetRefused(IID_IComponentTrace, true);
  GUID iid = IID_IOrrin;

  ASSERT_EQ(trace->SetTraceLevel(0x10, 1), S_OK);
  ASSERT_EQ(trace->DumpMessages(3, &iid, nullptr), S_OK);
  EXPECT_TRUE(LinkTraces().empty());
  EXPECT_TRUE(FerrowTraces(FerrowOp::SetTraceLevel).empty());
  EXPECT_TRUE(FerrowTraces(FerrowOp::DumpMessages).empty());
}

// A refusing Ferrow is only skipped. The link has already received its one call.
TEST_F(TraceControlTest, FerrowWithoutTraceInterfaceIsSkipped) {
  ComPtr<IRobBrennicServer2> server = Create();
  ComPtr<IRobBrennicServerTrace> trace = TraceOf(server.Get());
  FerrowOf(0)->SetRefused(IID_IComponentTrace, true);

  ASSERT_EQ(trace->SetTraceLevel(0x10, 1), S_OK);
  EXPECT_EQ(LinkTraces().size(), 1u);
  EXPECT_TRUE(FerrowTraces(FerrowOp::SetTraceLevel).empty());
}

// The thread table goes to stdout, which DebugCapture does not see, so stdout is captured instead.
// The address of marker checks that the object pointer reaches both the link and Ferrow unchanged.
TEST_F(TraceControlTest, DumpMessagesPrintsTheThreadTableOnTheConsoleAndHandsTheDumpOn) {
  ComPtr<IRobBrennicServer2> server = Create();
  ComPtr<IRobBrennicServerTrace> trace = TraceOf(server.Get());
  GUID iid = IID_IOrrin;
  int marker = 0;

  testing::internal::CaptureStdout();
  ASSERT_EQ(trace->DumpMessages(5, &iid, &marker), S_OK);
  const std::string console = testing::internal::GetCapturedStdout();

  EXPECT_NE(console.find("Name=CreateAsyncSrvThread"), std::string::npos) << console;
  EXPECT_NE(console.find(", pid=" + std::to_string(getpid()) + ","), std::string::npos) << console;
  ASSERT_EQ(LinkTraces().size(), 1u);
  EXPECT_EQ(LinkTraces()[0].op, AshlinkOp::DumpMessages);
  EXPECT_EQ(LinkTraces()[0].first, 5u);
  EXPECT_EQ(LinkTraces()[0].riid, std::optional<IID>(IID_IOrrin));
  EXPECT_EQ(LinkTraces()[0].obj, &marker);
  ASSERT_EQ(FerrowTraces(FerrowOp::DumpMessages).size(), 1u);
  EXPECT_EQ(FerrowTraces(FerrowOp::DumpMessages)[0].obj, &marker);
}

// The server is made straight from the factory rather than through Create, so it has no session.
// Setting the level and dumping still succeed. The captured dump is thrown away, and a null output
// pointer for GetTraceLevel gets E_POINTER.
TEST_F(TraceControlTest, TraceControlWorksWithoutSessionAndRefusesAMissingOutput) {
  ComPtr<IRobBrennicServer2> server;
  ASSERT_EQ(factory_->CreateInstance(nullptr, IID_IRobBrennicServer2,
                                     reinterpret_cast<void**>(server.ReleaseAndGetAddressOf())),
            S_OK);
  ComPtr<IRobBrennicServerTrace> trace = TraceOf(server.Get());
  EXPECT_EQ(trace->SetTraceLevel(0x8000, 0), S_OK);
  EXPECT_EQ(Level(trace.Get()), 0x8000u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(trace->DumpMessages(0, nullptr, nullptr), S_OK);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(trace->GetTraceLevel(nullptr), E_POINTER);
}

}  // namespace
}  // namespace server_test
