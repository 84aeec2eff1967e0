// The network scanner's sink of a session: which reports turn into queued commands,
// with which values, and how bad reports are refused. The session's worker is not
// started, so what OnChange queues stays in the queue for the test to read.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/trace.h"
#include "idl/rob_client_callbacks.h"
#include "platform/debug_output.h"
#include "platform/variant.h"
#include "session/RobAsyncServer.h"
#include "session/async_server_thread.h"
#include "session/reconnect_object.h"

namespace {

// This is the scanner id SetIdentity gives the session. A report whose first number is 5 concerns
// this session's controller, and 6 or 9 concern another one.
constexpr DWORD kSessionScannerId = 5;

// The fields are copied out of the queued CommandMessage so the message can be freed before the
// comparisons.
struct Queued {
  DWORD code;
  DWORD valueA;
  DWORD valueB;
  DWORD valueC;
};

class ReconnectObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lost flag is read and set through free functions, not through the object or the session,
    // so it is reset in both SetUp and TearDown to keep one case's loss from letting another
    // case's found report queue.
    SetScannerLostFlag(false);
    CComBSTR ip(u"192.168.1.10");
    CComBSTR sysid(u"1234-5678");
    session_.SetIdentity(0, ip, sysid, kSessionScannerId);
    ASSERT_TRUE(object_);
    // Init receives the session's address cast to LONG*, and OnChange later queues into that
    // session.
    ASSERT_EQ(object_->Init(reinterpret_cast<LONG*>(&session_)), S_OK);
  }
  void TearDown() override {
    // After Detach the object has no session left, the same condition
    // WithoutSessionEveryReportFails creates on purpose.
    object_->Detach();
    SetScannerLostFlag(false);
  }

  HRESULT Report(const std::u16string& text) {
    RobEventData data{};
    data.data.vt = VT_BSTR;
    data.data.bstrVal = SysAllocString(std::u16string_view(text));
    HRESULT hr = object_->OnChange(&data);
    // VariantClear frees the string this helper allocated, after OnChange has returned.
    VariantClear(&data.data);
    return hr;
  }

  // The next queued message, if any (the worker is not running: nothing takes it).
  std::optional<Queued> TakeQueued() {
    CommandMessage* raw = nullptr;
    // The wait uses a 0 ms timeout, so it never blocks. Only a return of 2 with a non-null message
    // counts as something taken.
    if (session_.Worker()->WaitForMessage(&raw, 0) != 2 || !raw) return std::nullopt;
    std::unique_ptr<CommandMessage> msg(raw);
    return Queued{msg->code, msg->valueA, msg->valueB, msg->valueC};
  }

  // The session has no release event, and its worker is never started.
  CAsyncServer session_{nullptr};
  ComPtr<CReconnectObject> object_ = CReconnectObject::Create();
  DebugCapture capture_;
};

// One row holds the worker state and the lost flag set before the report, then the expected
// HRESULT, the queued message or none, and the flag afterwards.
struct ReportCase {
  const char* name;
  std::u16string text;
  LONG state;
  bool flagBefore;
  HRESULT hr;
  std::optional<Queued> queued;
  bool flagAfter;
  const char* trace;  // a piece the trace must contain, or null
};

const char* const kReleaseInvalid =
    "ReleaseErrorTrace: \nFile: .\\reconnect_object.cpp\nError: BrennicServer.CReconnectObject::OnChange Invalid "
    "argument.\n";

// In "5;3;17;" the id 5 goes to valueB, the kind 3 to valueC and 17 to valueA. The third number is
// parsed as signed 32-bit: -2147483648 is stored as 0x80000000u, and 2147483648 is refused.
const ReportCase kReportCases[] = {
    // Loss of this session's controller, and of another one.
    {"LostOwnId", u"5;2;0;", sSession, false, S_OK, Queued{CAS_NETSCAN_LOST_CONNECTION, 0, 5, 2}, true, nullptr},
    {"GoneOwnIdCarriesThird", u"5;3;17;", sSession, false, S_OK, Queued{CAS_NETSCAN_LOST_CONNECTION, 17, 5, 3},
     true, nullptr},
    {"LostOtherIdIgnored", u"6;2;0;", sSession, false, S_OK, std::nullopt, false, nullptr},
    // A controller found: only while the session waits for it, or after a loss.
    {"FoundInSessionIgnored", u"5;1;0;", sSession, false, S_OK, std::nullopt, false, nullptr},
    {"FoundInNetscanWait", u"5;1;3;", sNetscanWait, false, S_OK, Queued{CAS_NETSCAN_GOT_CONNECTION, 3, 5, 1}, false,
     nullptr},
    {"FoundAfterLossAnyId", u"9;1;0;", sError, true, S_OK, Queued{CAS_NETSCAN_GOT_CONNECTION, 0, 9, 1}, false,
     nullptr},
    // Numbers at the edges of the 32-bit range, signs, and text after the third ';'.
    {"ExtremesAccepted", u"+5;2;-2147483648;", sSession, false, S_OK,
     Queued{CAS_NETSCAN_LOST_CONNECTION, 0x80000000u, 5, 2}, true, nullptr},
    {"TrailingFieldsAllowed", u"5;2;2147483647;more;", sSession, false, S_OK,
     Queued{CAS_NETSCAN_LOST_CONNECTION, 0x7FFFFFFFu, 5, 2}, true, nullptr},
    // Texts that do not parse.
    {"TwoNumbers", u"5;2;", sSession, false, E_INVALIDARG, std::nullopt, false, kReleaseInvalid},
    {"NotANumber", u"x;1;0;", sNetscanWait, false, E_INVALIDARG, std::nullopt, false, kReleaseInvalid},
    {"Empty", u"", sNetscanWait, false, E_INVALIDARG, std::nullopt, false, kReleaseInvalid},
    {"Overflow", u"99999999999;1;0;", sNetscanWait, false, E_INVALIDARG, std::nullopt, false, kReleaseInvalid},
    {"OverflowByOne", u"5;2;2147483648;", sSession, false, E_INVALIDARG, std::nullopt, false, kReleaseInvalid},
    {"NoFinalSemicolon", u"5;2;0", sSession, false, E_INVALIDARG, std::nullopt, false, kReleaseInvalid},
    {"LeadingSpace", u" 5;2;0;", sSession, false, E_INVALIDARG, std::nullopt, false, kReleaseInvalid},
    {"SignWithoutDigits", u"-;2;0;", sSession, false, E_INVALIDARG, std::nullopt, false, kReleaseInvalid},
    {"EmptyField", u"5;;0;", sSession, false, E_INVALIDARG, std::nullopt, false, kReleaseInvalid},
    // A kind the scanner does not send.
    {"UnknownKind", u"5;7;0;", sNetscanWait, true, E_INVALIDARG, std::nullopt, true,
     "Error: CReconnectObject::OnChange non known event from netscan 7\n"},
};

// Each row gets its own fixture, so every case starts with a fresh session, object and capture.
class ReportTable : public ReconnectObjectTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportTable, QueuesOrRefuses) {
  const ReportCase& c = GetParam();
  // Whether a found report queues depends on this state, so it is set on the worker before the
  // report.
  session_.Worker()->SetState(c.state);
  SetScannerLostFlag(c.flagBefore);

  EXPECT_EQ(Report(c.text), c.hr);

  std::optional<Queued> queued = TakeQueued();
  ASSERT_EQ(queued.has_value(), c.queued.has_value());
  if (queued) {
    EXPECT_EQ(queued->code, c.queued->code);
    EXPECT_EQ(queued->valueA, c.queued->valueA);
    EXPECT_EQ(queued->valueB, c.queued->valueB);
    EXPECT_EQ(queued->valueC, c.queued->valueC);
  }
  // A second take must find nothing, so a report that queued twice fails here.
  EXPECT_FALSE(TakeQueued().has_value()) << "one report queues at most one message";
  EXPECT_EQ(ScannerLostFlag(), c.flagAfter);
  if (c.trace) {
    EXPECT_TRUE(capture_.Contains(c.trace)) << capture_.Text();
  }
}

// Each row's name becomes the test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Reports, ReportTable, ::testing::ValuesIn(kReportCases),
                         [](const ::testing::TestParamInfo<ReportCase>& param) { return param.param.name; });

TEST_F(ReconnectObjectTest, DataThatIsNotTextIsRefused) {
  session_.Worker()->SetState(sNetscanWait);
  RobEventData data{};
  // A VT_EMPTY variant is refused with its own "argument type" trace, unlike text that does not
  // parse.
  VariantInit(&data.data);
  EXPECT_EQ(object_->OnChange(&data), E_INVALIDARG);
  EXPECT_TRUE(capture_.Contains("Error: BrennicServer.CReconnectObject::OnChange. Invalid argument type.\n"));
  EXPECT_FALSE(TakeQueued().has_value());
}

TEST_F(ReconnectObjectTest, NullTextIsAnEmptyReport) {
  RobEventData data{};
  data.data.vt = VT_BSTR;
  // A null BSTR is read as empty text and gets the same result and trace as the "Empty" row.
  data.data.bstrVal = nullptr;
  EXPECT_EQ(object_->OnChange(&data), E_INVALIDARG);
  EXPECT_TRUE(capture_.Contains(kReleaseInvalid));
}

TEST_F(ReconnectObjectTest, NullRecordIsRefused) { EXPECT_EQ(object_->OnChange(nullptr), E_POINTER); }

TEST_F(ReconnectObjectTest, LostThenFoundAcrossTheFlag) {
  // The loss sets the flag; a found report in any state then queues and clears it.
  ASSERT_EQ(Report(u"5;2;1;"), S_OK);
  ASSERT_TRUE(ScannerLostFlag());
  // The id 8 differs from the session's 5: once the flag is set, a found report is accepted
  // whatever its id.
  ASSERT_EQ(Report(u"8;1;1;"), S_OK);
  EXPECT_FALSE(ScannerLostFlag());
  // Both messages wait in the queue in arrival order, the loss first.
  EXPECT_EQ(TakeQueued()->code, static_cast<DWORD>(CAS_NETSCAN_LOST_CONNECTION));
  EXPECT_EQ(TakeQueued()->code, static_cast<DWORD>(CAS_NETSCAN_GOT_CONNECTION));
  // The flag is spent: the next found report in sSession is ignored.
  EXPECT_EQ(Report(u"8;1;1;"), S_OK);
  EXPECT_FALSE(TakeQueued().has_value());
}

TEST_F(ReconnectObjectTest, WithoutSessionEveryReportFails) {
  object_->Detach();
  // Even unparsable text fails with E_FAIL, and the flag stays clear, so nothing is parsed without
  // a session.
  EXPECT_EQ(Report(u"5;2;0;"), E_FAIL);
  EXPECT_EQ(Report(u"garbage"), E_FAIL);
  EXPECT_FALSE(TakeQueued().has_value());
  EXPECT_FALSE(ScannerLostFlag());

  ComPtr<CReconnectObject> fresh = CReconnectObject::Create();
  RobEventData data{};
  EXPECT_EQ(fresh->OnChange(&data), E_FAIL) << "an object never Init'ed has no session";
}

// A scanner report is the session's own business: client requests that fill the
// queue (capacity 2000 admits 2001) do not keep it out.
TEST_F(ReconnectObjectTest, AQueueFullOfClientRequestsStillTakesTheReport) {
  // The loop runs kQueueCapacity + 1 times, and the E_FAIL right after proves the queue is then
  // full.
  for (size_t i = 0; i <= CAsynchServerThread::kQueueCapacity; ++i)
    ASSERT_EQ(session_.InsertMsg(NewSessionMessage(CAS_SYNCH_COMMAND)), S_OK);
  ASSERT_EQ(session_.InsertMsg(NewSessionMessage(CAS_SYNCH_COMMAND)), E_FAIL);
  EXPECT_EQ(Report(u"5;2;0;"), S_OK);
  std::optional<Queued> last;
  while (std::optional<Queued> queued = TakeQueued()) last = queued;
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->code, static_cast<DWORD>(CAS_NETSCAN_LOST_CONNECTION));
}

TEST_F(ReconnectObjectTest, AClosedQueueFailsTheReport) {
  session_.Worker()->Stop();
  EXPECT_EQ(Report(u"5;2;0;"), E_FAIL);
  // 0x80004005 is the value of E_FAIL, the HRESULT the closed queue returns.
  EXPECT_TRUE(capture_.Contains("Error: CReconnectObject::OnChange InsertMsg hr=0x80004005\n"));
}

TEST_F(ReconnectObjectTest, ReconnectIsNotImplemented) { EXPECT_EQ(object_->Reconnect(), E_NOTIMPL); }

TEST_F(ReconnectObjectTest, InterfacesShareOneIdentity) {
  ComPtr<IUnknown> unknown;
  ComPtr<IReconnectObject> reconnect;
  ComPtr<_IRobObjectEvents> sink;
  ASSERT_EQ(object_.As(IID_IUnknown, &unknown), S_OK);
  ASSERT_EQ(object_.As(IID_IReconnectObject, &reconnect), S_OK);
  ASSERT_EQ(object_.As(IID__IRobObjectEvents, &sink), S_OK);
  // Under COM identity rules, IUnknown taken through any interface must be the same pointer.
  EXPECT_EQ(static_cast<void*>(unknown.Get()), static_cast<void*>(static_cast<IUnknown*>(reconnect.Get())));

  ComPtr<IUnknown> viaSink;
  ASSERT_EQ(sink.As(IID_IUnknown, &viaSink), S_OK);
  EXPECT_EQ(viaSink.Get(), unknown.Get());

  ComPtr<_IRobCallback> none;
  // A refused request leaves the pointer empty.
  EXPECT_EQ(object_.As(IID__IRobCallback, &none), E_NOINTERFACE);
  EXPECT_FALSE(none);
}

TEST_F(ReconnectObjectTest, ReferencesAreCounted) {
  IReconnectObject* raw = nullptr;
  ASSERT_EQ(object_->QueryInterface(IID_IReconnectObject, reinterpret_cast<void**>(&raw)), S_OK);
  // object_ holds one reference and QueryInterface added a second, so AddRef returns 3. The two
  // Releases bring it back to object_'s own 1.
  EXPECT_EQ(raw->AddRef(), 3u);
  EXPECT_EQ(raw->Release(), 2u);
  EXPECT_EQ(raw->Release(), 1u);
}

}  // namespace
