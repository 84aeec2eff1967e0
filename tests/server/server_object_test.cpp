// The server object's client operations: what each queued call puts in its record,
// the references that travel with it and come back on refusal, the waiting calls,
// GetProperty, the entry traces, the IPC proxy numbers, and an object without session.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/status_codes.h"
#include "platform/call_context.h"
#include "platform/codepage.h"
#include "platform/debug_output.h"
#include "server/ipc_proxy_number.h"
#include "server_test_support.h"

namespace server_test {
namespace {

// Kept apart from the callback's userDef so that a record carrying event parameters shows it
// copied the sink's value and not the caller's.
constexpr ULONG kSinkUserDef = 0x55;
// The poll time set in ev_. A record made without event parameters carries 1000 instead, so seeing
// 250 in a record proves the caller's RobEventParams were copied.
constexpr ULONG kPollTime = 250;

// Each test gets a fresh callback and sink, each starting with one reference from MakeComObject. A
// count of 2 therefore means exactly one record holds a reference. The members are public so the
// RecordCase lambdas, which take a ServerObjectTest&, can reach the arguments.
class ServerObjectTest : public ServerTest {
 public:  // the record cases reach the arguments through the fixture
  // in_ and ev_ start value-initialised and are filled in the body, once callback_ and sink_
  // exist. ev_.riid points at sinkIid_, which is declared earlier, so it is alive by then.
  ServerObjectTest() : callback_(MakeComObject<FakeCallback>()), sink_(MakeComObject<FakeEventSink>()) {
    in_ = InParams(callback_->Unknown());
    // A plain-command subscription type keeps the caller's proxy slot in SendIPCCmd. BinaryData
    // differs from the NoData default, so a copied value can be told from the default.
    ev_ = RobEventParams{&sinkIid_, sink_->Unknown(), RobIPCServicePlainCommand, kPollTime, kSinkUserDef,
                         RobContainData::BinaryData};
  }

  GUID sinkIid_ = IID__IRobObjectEvents;
  ComPtr<FakeCallback> callback_;
  ComPtr<FakeEventSink> sink_;
  RobInParams in_{};
  RobEventParams ev_{};
  CComBSTR cmd_{u"GetValue"};
  CComBSTR url_{u"/SYS-A/RAPID/T_ROB1/x"};
  CComBSTR prop_{u"value"};
  CComBSTR arg_{u"42"};
  CComBSTR option_{u"opt"};
};

// --- What lands in the record -------------------------------------------------------

struct RecordCase {
  // Shown by SCOPED_TRACE, so a failure names the call under test.
  const char* name;
  // Makes the call; *out receives the cookie or proxy number it handed out.
  std::function<HRESULT(ServerObjectTest&, CRobBrennicServer*, ULONG* out)> call;
  DWORD code;
  // An empty u"" expects a present, empty BSTR, which is not the same as a null slot. Disconnect,
  // for example, expects two empty texts.
  std::optional<std::u16string> texts[4];  // nullopt: the slot stays null
  DWORD valueA;
  // Cases whose call hands out a cookie or proxy number compare valueB with that number; the
  // others give a fixed value.
  std::optional<DWORD> valueB;  // nullopt: the call's *out
  // When false, the record must hold the default event parameters: no sink, poll time 1000, NoData
  // and IID_IUnknown.
  bool carriesEventParams;
};

// Each case drives one queued call through the implementation object and names what the resulting
// record must contain.
class RecordTest : public ServerObjectTest {
 protected:
  // Every call passes the fixture's arguments, with 42 as the process id where one is taken. The
  // expected texts are those arguments spelled out, so a slot that swapped or dropped an argument
  // shows up as a mismatch.
  static std::vector<RecordCase> Cases() {
    using T = ServerObjectTest;
    return {
        {"Connect", [](T& t, CRobBrennicServer* s, ULONG*) { return s->Connect(&t.in_, t.url_, t.option_, 42); },
         CAS_CONNECT, {u"/SYS-A/RAPID/T_ROB1/x", u"opt", {}, {}}, 0, 0, false},
        {"Disconnect", [](T& t, CRobBrennicServer* s, ULONG*) { return s->Disconnect(&t.in_, 42); },
         CAS_DISCONNECT, {u"", u"", {}, {}}, 0, 0, false},
        {"SendCmd",
         [](T& t, CRobBrennicServer* s, ULONG*) { return s->SendCmd(&t.in_, t.cmd_, t.url_, t.prop_, t.arg_); },
         CAS_SENDCMD, {u"GetValue", u"/SYS-A/RAPID/T_ROB1/x", u"value", u"42"}, 0, 0, false},
        {"SubscribeOnEventUsingFilter",
         [](T& t, CRobBrennicServer* s, ULONG* out) {
           // The filter number 5 lands in valueA. The cookie written to *out becomes valueB.
           return s->SubscribeOnEventUsingFilter(&t.in_, &t.ev_, t.url_, t.prop_, t.arg_, 5, out, 42);
         },
         CAS_SUBSCRIBE, {{}, u"/SYS-A/RAPID/T_ROB1/x", u"value", u"42"}, 5, std::nullopt, true},
        {"UnsubscribeOnEvent", [](T& t, CRobBrennicServer* s, ULONG*) { return s->UnsubscribeOnEvent(&t.in_, 9, 42); },
         CAS_UNSUBSCRIBE, {{}, {}, {}, {}}, 0, 9, false},
        {"SubscribeOnNetworkEvent",
         [](T& t, CRobBrennicServer* s, ULONG* out) { return s->SubscribeOnNetworkEvent(&t.in_, &t.ev_, out, 42); },
         CAS_SUBSCRIBE_NETWORK_EVENT, {{}, u"", {}, {}}, 0, std::nullopt, true},
        {"DownloadFile", [](T& t, CRobBrennicServer* s, ULONG*) { return s->DownloadFile(&t.in_, t.cmd_, t.url_); },
         CAS_DOWLOADFILE, {u"GetValue", u"/SYS-A/RAPID/T_ROB1/x", {}, {}}, 0, 0, false},
        {"UploadFile", [](T& t, CRobBrennicServer* s, ULONG*) { return s->UploadFile(&t.in_, t.cmd_, t.url_); },
         CAS_UPLOADFILE, {u"GetValue", u"/SYS-A/RAPID/T_ROB1/x", {}, {}}, 0, 0, false},
        {"DeleteFile", [](T& t, CRobBrennicServer* s, ULONG*) { return s->DeleteFile(&t.in_, t.url_); },
         CAS_DELETEFILE, {u"/SYS-A/RAPID/T_ROB1/x", {}, {}, {}}, 0, 0, false},
        {"CreateDirectory", [](T& t, CRobBrennicServer* s, ULONG*) { return s->CreateDirectory(&t.in_, t.url_); },
         CAS_CREATEDIR, {u"/SYS-A/RAPID/T_ROB1/x", {}, {}, {}}, 0, 0, false},
        {"RemoveDirectory",
         [](T& t, CRobBrennicServer* s, ULONG*) { return s->RemoveDirectory(&t.in_, t.url_, 1); }, CAS_REMOVEDIR,
         {u"/SYS-A/RAPID/T_ROB1/x", {}, {}, {}}, 0, 1, false},
        {"NoFileOperation", [](T& t, CRobBrennicServer* s, ULONG*) { return s->NoFileOperation(&t.in_); },
         CAS_NOFILEOP, {{}, {}, {}, {}}, 0, 0, false},
        {"SendIPCCmd",
         [](T& t, CRobBrennicServer* s, ULONG* out) {
           *out = 17;
           // The slot is preset to 17. ev_ is a plain command, not a connect, so the call keeps
           // the caller's number, and the record's valueB must then be 17.
           return s->SendIPCCmd(&t.in_, &t.ev_, t.cmd_, t.url_, t.prop_, t.arg_, out);
         },
         CAS_SENDIPCCMD, {{}, u"/SYS-A/RAPID/T_ROB1/x", u"value", u"42"}, 0, std::nullopt, true},
    };
  }
};

// The worker is held throughout, so each record stays queued until the test takes it out itself.
TEST_F(RecordTest, EveryQueuedCallCopiesItsArgumentsAndTakesReferencesThatTravelWithTheRecord) {
  ComPtr<IRobBrennicServer2> server = Create();
  CAsyncServer* session = Session(server.Get());
  WorkerBlocker blocker(server.Get());

  // Each iteration takes its record out before the next call, so the queue never holds more than
  // one record and TakeQueued gets the one just made.
  for (const RecordCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    ULONG out = 0;
    // The implementation object, not the interface, is passed so that one lambda signature also
    // covers SendIPCCmd.
    ASSERT_EQ(c.call(*this, Object(server.Get()), &out), S_OK);
    TakenMessage msg = TakeQueued(session);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->code, c.code);
    const BSTR texts[4] = {msg->text1, msg->text2, msg->text3, msg->text4};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i + 1);
      // Presence is checked apart from content, so an empty string and a null slot count as
      // different answers.
      EXPECT_EQ(texts[i] != nullptr, c.texts[i].has_value());
      if (c.texts[i]) {
        EXPECT_EQ(BstrText(texts[i]), *c.texts[i]);
      }
    }
    EXPECT_EQ(msg->valueA, c.valueA);
    // For the subscribe and IPC cases the expected value is whatever the call wrote to out.
    EXPECT_EQ(msg->valueB, c.valueB.value_or(out));

    // The caller's RobInParams, its GUID copied into the record.
    EXPECT_EQ(msg->inParams.pCallback, callback_->Unknown());
    EXPECT_EQ(msg->inParams.userDef, kUserDef);
    // The record points at its own copy of the GUID, so it does not depend on the caller's
    // RobInParams outliving the call.
    EXPECT_EQ(msg->inParams.riid, &msg->inIid);
    EXPECT_EQ(msg->inIid, IID__IRobCallback);
    // MakeComObject's reference plus the one that travels with the record.
    EXPECT_EQ(callback_->RefCount(), 2u);
    if (c.carriesEventParams) {
      EXPECT_EQ(msg->eventParams.pSink, sink_->Unknown());
      EXPECT_EQ(msg->eventParams.userDef, kSinkUserDef);
      EXPECT_EQ(msg->eventParams.pollTime, kPollTime);
      EXPECT_EQ(msg->eventParams.riid, &msg->eventIid);
      EXPECT_EQ(msg->eventIid, IID__IRobObjectEvents);
      EXPECT_EQ(sink_->RefCount(), 2u);
    } else {
      EXPECT_EQ(msg->eventParams.pSink, nullptr);
      // These are the defaults a record carries when the call has no event parameters.
      EXPECT_EQ(msg->eventParams.pollTime, 1000u);
      EXPECT_EQ(msg->eventParams.containData, RobContainData::NoData);
      EXPECT_EQ(msg->eventIid, IID_IUnknown);
    }
    // Destroying the record releases both references, so every case starts from a count of 1.
    msg.reset();  // as the worker would: the references go with the record
    EXPECT_EQ(callback_->RefCount(), 1u);
    EXPECT_EQ(sink_->RefCount(), 1u);
  }
}

// Each argument has its own copy rule. The command is cut at its first zero unit, the property is
// copied with its full length, and the argument is copied as raw bytes.
TEST_F(ServerObjectTest, SendCmdCopiesThePropertyWholeAndItsArgumentByteForByte) {
  ComPtr<IRobBrennicServer2> server = Create();
  WorkerBlocker blocker(server.Get());
  // Four units with a zero at index 2: the record's text1 must come out as "ab".
  const char16_t cmdUnits[] = {u'a', u'b', 0, u'c'};
  const char16_t propUnits[] = {u'p', 0, u'q'};
  const char argBytes[] = {'x', 0, 'y', 0, 'z'};  // embedded zeros, odd byte length
  CComBSTR cmd = CComBSTR::Attach(SysAllocStringLen(cmdUnits, 4));
  CComBSTR prop = CComBSTR::Attach(SysAllocStringLen(propUnits, 3));
  // The length is 5 bytes, which is not a whole number of UTF-16 units. Only a byte-length copy
  // keeps it, as checked with SysStringByteLen.
  CComBSTR arg = CComBSTR::Attach(SysAllocStringByteLen(argBytes, sizeof argBytes));

  // A null RobInParams makes the record fall back to its defaults, checked below.
  ASSERT_EQ(server->SendCmd(nullptr, cmd, url_, prop, arg), S_OK);
  TakenMessage msg = TakeQueued(Session(server.Get()));
  ASSERT_TRUE(msg);
  EXPECT_EQ(BstrText(msg->text1), u"ab");  // up to its zero
  EXPECT_EQ(BstrText(msg->text3), std::u16string(propUnits, 3));
  ASSERT_EQ(SysStringByteLen(msg->text4), sizeof argBytes);
  EXPECT_EQ(std::memcmp(msg->text4, argBytes, sizeof argBytes), 0);
  // Without the caller's RobInParams the record carries the defaults.
  EXPECT_EQ(msg->inParams.pCallback, nullptr);
  EXPECT_EQ(msg->inParams.callType, RobCallType::Sync);
  EXPECT_EQ(msg->inIid, IID_IUnknown);
}

// An empty property and a null argument both leave text3 and text4 null, for SendCmd and for a
// subscription alike.
TEST_F(ServerObjectTest, EmptyPropertyAndArgumentLeaveTheirSlotsEmpty) {
  ComPtr<IRobBrennicServer2> server = Create();
  WorkerBlocker blocker(server.Get());
  CComBSTR empty(u"");
  ULONG cookie = 0;
  ASSERT_EQ(server->SendCmd(&in_, cmd_, url_, empty, nullptr), S_OK);
  // A null URL is also passed here; only the property and argument slots are checked.
  ASSERT_EQ(server->SubscribeOnEventUsingFilter(&in_, &ev_, nullptr, empty, nullptr, 0, &cookie, 0), S_OK);
  // The two records come out in the order they were queued.
  for (int i = 0; i < 2; ++i) {
    TakenMessage msg = TakeQueued(Session(server.Get()));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->text3, nullptr);
    EXPECT_EQ(msg->text4, nullptr);
  }
}

// The header is copied whole and the body by its length. valueA holds the body's size in bytes, 4
// here.
TEST_F(ServerObjectTest, SendIPCMsgCopiesHeaderAndBodyIntoTheRecord) {
  ComPtr<IRobBrennicServer2> server = Create();
  WorkerBlocker blocker(server.Get());
  RobIPCHeaderInternal header{};
  // A negative did must come through the copy unchanged; the memcmp of the whole header checks it.
  header.ipcParams.did = -3;
  header.bodySize = 4;
  header.service = 9;
  BYTE body[] = {1, 0, 2, 3};
  ASSERT_EQ(Object(server.Get())->SendIPCMsg(&in_, &header, body, sizeof body), S_OK);
  body[0] = 99;  // the record has its own copy

  TakenMessage msg = TakeQueued(Session(server.Get()));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->code, DWORD{CAS_SENDIPCMSG});
  EXPECT_EQ(msg->valueA, sizeof body);
  EXPECT_EQ(std::memcmp(&msg->ipcHeader, &header, sizeof header), 0);
  ASSERT_NE(msg->ipcData, nullptr);
  EXPECT_EQ(msg->ipcData[0], 1);
  EXPECT_EQ(msg->ipcData[3], 3);
  // The record holds one reference to the callback beyond MakeComObject's.
  EXPECT_EQ(callback_->RefCount(), 2u);
}

// Each refusal happens before any reference is taken. The size -1 is refused as invalid while the
// two missing pointers are refused as E_POINTER.
TEST_F(ServerObjectTest, SendIPCMsgRefusesMissingHeaderOrBody) {
  ComPtr<IRobBrennicServer2> server = Create();
  RobIPCHeaderInternal header{};
  BYTE body[2] = {};
  EXPECT_EQ(Object(server.Get())->SendIPCMsg(&in_, nullptr, body, 2), E_POINTER);
  EXPECT_EQ(Object(server.Get())->SendIPCMsg(&in_, &header, nullptr, 2), E_POINTER);
  EXPECT_EQ(Object(server.Get())->SendIPCMsg(&in_, &header, body, -1), E_INVALIDARG);
  EXPECT_EQ(callback_->AddRefCalls(), 1u);  // only MakeComObject's
}

// A connect-type command draws the next number from a counter: the second is the first plus 1. Any
// other type leaves the caller's number, 33 here, in place.
TEST_F(ServerObjectTest, IpcConnectGetsTheNextProxyNumberOtherTypesKeepTheCallersSlot) {
  ComPtr<IRobBrennicServer2> server = Create();
  WorkerBlocker blocker(server.Get());
  CRobBrennicServer* object = Object(server.Get());
  RobEventParams connect = ev_;
  connect.subscriptionType = RobIPCServiceConnect;
  ULONG first = 0;
  ULONG second = 0;
  ULONG given = 33;
  ASSERT_EQ(object->SendIPCCmd(&in_, &connect, cmd_, url_, prop_, arg_, &first), S_OK);
  ASSERT_EQ(object->SendIPCCmd(&in_, &connect, cmd_, url_, prop_, arg_, &second), S_OK);
  ASSERT_EQ(object->SendIPCCmd(&in_, &ev_, cmd_, url_, prop_, arg_, &given), S_OK);

  // Only a lower bound is checked, so the test does not depend on where the counter stands.
  EXPECT_GE(first, 2u);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(given, 33u);
  // The records come out in call order. Each one's valueB must equal the number its call handed
  // back.
  for (ULONG expected : {first, second, given}) {
    TakenMessage msg = TakeQueued(Session(server.Get()));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->valueB, expected);
  }
  // With no slot to read or write, the call is refused.
  EXPECT_EQ(object->SendIPCCmd(&in_, &ev_, cmd_, url_, prop_, arg_, nullptr), E_POINTER);
}

// Filtered and network subscriptions draw from one counter. On a new object the first gets 1 and
// the second gets 2.
TEST_F(ServerObjectTest, SubscriptionCookiesCountUpFromOneAcrossBothKinds) {
  ComPtr<IRobBrennicServer2> server = Create();
  WorkerBlocker blocker(server.Get());
  ULONG a = 0;
  ULONG b = 0;
  ASSERT_EQ(server->SubscribeOnEventUsingFilter(&in_, &ev_, url_, prop_, arg_, 0, &a, 0), S_OK);
  ASSERT_EQ(server->SubscribeOnNetworkEvent(&in_, &ev_, &b, 0), S_OK);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  // A missing cookie slot is refused outright.
  EXPECT_EQ(server->SubscribeOnEventUsingFilter(&in_, &ev_, url_, prop_, arg_, 0, nullptr, 0), E_POINTER);
  // Empties the queue while the worker is still held, so the released worker finds none of these
  // records.
  while (TakeQueued(Session(server.Get()))) {
  }
}

// --- Refusal by a full queue -----------------------------------------------------------

TEST_F(ServerObjectTest, RefusedRecordsGiveTheirReferencesBackAndLeaveNoCookie) {
  ComPtr<IRobBrennicServer2> server = Create();
  CAsyncServer* session = Session(server.Get());
  // Held through a unique_ptr so the worker can be let go partway through the test.
  auto blocker = std::make_unique<WorkerBlocker>(server.Get());
  // A full queue: capacity + 1 records, the last one telling when the worker is through.
  for (size_t i = 0; i < CAsynchServerThread::kQueueCapacity; ++i)
    ASSERT_EQ(session->InsertMsg(NewSessionMessage(CAS_REFUSED)), S_OK) << i;
  // An auto-reset event, set by the worker when it handles the queue's last record.
  HANDLE drained = CreateEvent(false, false);
  auto last = NewSessionMessage(CAS_SYNCH_COMMAND);
  last->SetEvent(drained);
  ASSERT_EQ(session->InsertMsg(std::move(last)), S_OK);

  // Preset to a nonzero value, so the check below shows that the refusal itself wrote 0.
  ULONG cookie = 0xABCD;
  EXPECT_EQ(server->SubscribeOnEventUsingFilter(&in_, &ev_, url_, prop_, arg_, 0, &cookie, 0), E_FAIL);
  EXPECT_EQ(cookie, 0u);
  cookie = 0xABCD;
  EXPECT_EQ(server->SubscribeOnNetworkEvent(&in_, &ev_, &cookie, 0), E_FAIL);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(server->SendCmd(&in_, cmd_, url_, prop_, arg_), E_FAIL);
  // SendIPCCmd is refused by the full queue as well; with a plain-command type it draws no number.
  EXPECT_EQ(Object(server.Get())->SendIPCCmd(&in_, &ev_, cmd_, url_, prop_, arg_, &cookie), E_FAIL);
  BSTR user = nullptr;
  BSTR password = nullptr;
  EXPECT_EQ(server->GetFTPUserAndPassword(&in_, &user, &password), E_FAIL);
  BSTR value = nullptr;
  // GetProperty, with no RobInParams at all, also needs a queue slot and is refused with its
  // output left null.
  EXPECT_EQ(server->GetProperty(nullptr, kPropertySecondLimit, &value), E_FAIL);
  EXPECT_EQ(value, nullptr);

  // Every reference a refused call took has gone back, on both the callback and the sink.
  EXPECT_EQ(callback_->RefCount(), 1u);
  EXPECT_EQ(sink_->RefCount(), 1u);
  EXPECT_EQ(callback_->AddRefCalls(), callback_->ReleaseCalls() + 1);  // + MakeComObject's own
  EXPECT_EQ(sink_->AddRefCalls(), sink_->ReleaseCalls() + 1);

  // The refused subscriptions spent their cookies all the same.
  blocker.reset();
  // Once the last record has been handled, the queue has room again.
  ASSERT_EQ(WaitForSingleObject(drained, kFakeWaitMs), WAIT_OBJECT_0);
  CloseHandle(drained);
  ASSERT_EQ(server->SubscribeOnNetworkEvent(nullptr, &ev_, &cookie, 0), S_OK);
  // The refused filtered subscription spent 1 and the refused network subscription spent 2, so
  // this one gets 3.
  EXPECT_EQ(cookie, 3u);
}

// --- Waiting calls -------------------------------------------------------------------------

TEST_F(ServerObjectTest, SyncTransformInSessionAnswersWithTheSessionsPath) {
  ComPtr<IRobBrennicServer2> server = Create();
  // Brings the session into sSession, where the worker answers path records instead of refusing
  // them.
  ReachSession(server.Get());
  CComBSTR path(u"/hd0a/x.txt");  // nothing to transform
  RobInParams in = InParams(callback_->Unknown(), RobCallType::Sync, kFakeWaitMs);
  BSTR out = nullptr;

  ASSERT_EQ(server->TransformEnvironmentVarInFilePath(&in, path, &out), S_OK);
  CComBSTR transformed = CComBSTR::Attach(out);
  EXPECT_EQ(transformed.View(), u"/hd0a/x.txt");
  // Besides the returned value, the callback also gets a completion with S_OK.
  ASSERT_TRUE(callback_->WaitCompletions(1));
  EXPECT_EQ(callback_->Completions()[0].status, S_OK);
}

TEST_F(ServerObjectTest, MiscDataInSessionGivesPathCredentialsConnectedAndTheAddress) {
  ComPtr<IRobBrennicServer2> server = Create();
  ReachSession(server.Get());
  // No callback is given: the answer comes back only through the call's outputs.
  RobInParams in = InParams(nullptr, RobCallType::Sync, kFakeWaitMs);

  const MiscDataAnswer answer = MiscData(server.Get(), &in, u"/hd0a/x.txt");
  ASSERT_EQ(answer.hr, S_OK);
  EXPECT_EQ(answer.connected, 1);
  // The expected values are read from the session itself, so the test does not repeat literals set
  // up elsewhere.
  EXPECT_EQ(answer.transformed.View(), Session(server.Get())->TransformedPath().View());
  EXPECT_EQ(answer.user.View(), Session(server.Get())->FtpUser().View());
  EXPECT_EQ(answer.password.View(), Session(server.Get())->FtpPassword().View());
  EXPECT_EQ(answer.ip.View(), kIp);
}

TEST_F(ServerObjectTest, SyncWaitThatTimesOutFailsWithNullOutputsAndTheRecordStillGetsDone) {
  ComPtr<IRobBrennicServer2> server = Create();
  auto blocker = std::make_unique<WorkerBlocker>(server.Get());
  // A 50 ms wait, while the worker is held, is sure to run out.
  RobInParams in = InParams(callback_->Unknown(), RobCallType::Sync, 50);
  // A nonzero sentinel, so the checks show the timed-out call wrote null itself.
  BSTR user = reinterpret_cast<BSTR>(0x1);
  BSTR password = reinterpret_cast<BSTR>(0x1);

  EXPECT_EQ(server->GetFTPUserAndPassword(&in, &user, &password), E_FAIL);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(password, nullptr);

  // The worker reaches the record later; not in sSession it refuses it.
  blocker.reset();
  // The session never reached sSession, so when the worker reaches the record it refuses it. The
  // caller's userDef still travels with the completion.
  ASSERT_TRUE(callback_->WaitCompletions(1));
  EXPECT_EQ(callback_->Completions()[0].status, ROB_E_NOT_CONNECTED);
  EXPECT_EQ(callback_->Completions()[0].data.text, u"False");
  EXPECT_EQ(callback_->Completions()[0].userDef, kUserDef);
}

// Outside sSession the worker refuses the credentials record; the waiting caller
// wakes at once and returns what its callback heard.
TEST_F(ServerObjectTest, SyncWaitingCallThatTheWorkerRefusesReturnsTheRefusal) {
  // Neither a blocker nor ReachSession is used. The worker handles the record at once and refuses
  // it, so the call returns the refusal rather than E_FAIL for a timeout.
  ComPtr<IRobBrennicServer2> server = Create();
  RobInParams in = InParams(callback_->Unknown(), RobCallType::Sync, kFakeWaitMs);
  BSTR user = reinterpret_cast<BSTR>(0x1);
  BSTR password = reinterpret_cast<BSTR>(0x1);

  EXPECT_EQ(server->GetFTPUserAndPassword(&in, &user, &password), ROB_E_NOT_CONNECTED);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(password, nullptr);
  ASSERT_TRUE(callback_->WaitCompletions(1));
  EXPECT_EQ(callback_->Completions()[0].status, ROB_E_NOT_CONNECTED);
  EXPECT_EQ(callback_->Completions()[0].data.text, u"False");
}

// Clients of one controller transform their paths at the same time: each gets its
// own path back, whatever the worker answered the others meanwhile.
TEST_F(ServerObjectTest, ConcurrentSyncTransformsEachGetTheirOwnPath) {
  ComPtr<IRobBrennicServer2> server = Create();
  ReachSession(server.Get());
  constexpr int kClients = 8;
  constexpr int kCalls = 200;
  // Each thread appends only to its own vector, so no locking is needed. A path has no variable to
  // transform and comes back unchanged, so any other answer is another client's.
  auto client = [&server](int name, std::vector<std::string>* wrong) {
    RobInParams in = InParams(nullptr, RobCallType::Sync, kFakeWaitMs);
    for (int i = 0; i < kCalls; ++i) {
      // The thread number and the call index make each path unique across all 1600 calls.
      const std::u16string path = Utf8ToWide("/hd0a/" + std::to_string(name) + "/" + std::to_string(i));
      CComBSTR pathText(path);
      BSTR out = nullptr;
      const HRESULT hr = server->TransformEnvironmentVarInFilePath(&in, pathText, &out);
      CComBSTR answer = CComBSTR::Attach(out);
      if (hr != S_OK || answer.View() != path) wrong->push_back(WideToUtf8(path) + " -> " + WideToUtf8(answer.View()));
    }
  };
  std::vector<std::vector<std::string>> wrong(kClients);
  std::vector<std::thread> clients;
  for (int name = 0; name < kClients; ++name) clients.emplace_back(client, name, &wrong[name]);
  for (std::thread& t : clients) t.join();
  // gtest evaluates the streamed message only when the expectation fails, so front() is read only
  // from a non-empty vector.
  for (const std::vector<std::string>& answers : wrong)
    EXPECT_TRUE(answers.empty()) << answers.size() << " wrong answers, the first " << answers.front();
}

// An empty path is refused by the worker, which wakes the waiting caller with the
// refusal and completes its callback with it, for both calls that transform a path.
TEST_F(ServerObjectTest, EmptyPathIsRefusedAndItsWaiterWakesWithTheRefusal) {
  ComPtr<IRobBrennicServer2> server = Create();
  ReachSession(server.Get());
  struct Case {
    const char* name;
    std::function<HRESULT(IRobBrennicServer2*, RobInParams*, BSTR, BSTR*)> call;
  };
  // Both calls that transform a path must show the same refusal.
  const Case cases[] = {
      {"TransformEnvironmentVarInFilePath",
       [](IRobBrennicServer2* s, RobInParams* in, BSTR path, BSTR* out) {
         return s->TransformEnvironmentVarInFilePath(in, path, out);
       }},
      {"GetFTPUserAndPasswAndTransformEnvVarInFilePath",
       [](IRobBrennicServer2* s, RobInParams* in, BSTR path, BSTR* out) {
         BSTR user = nullptr, password = nullptr;
         LONG connected = 0;
         return s->GetFTPUserAndPasswAndTransformEnvVarInFilePath(in, path, out, &user, &password, &connected);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto callback = MakeComObject<FakeCallback>();
    RobInParams in = InParams(callback->Unknown(), RobCallType::Sync, kFakeWaitMs);
    CComBSTR empty(u"");
    // A sentinel, which must come back as null.
    BSTR out = reinterpret_cast<BSTR>(0x1);

    // The refusal reaches both the return value and the callback's completion, with the caller's
    // userDef kept.
    EXPECT_EQ(c.call(server.Get(), &in, empty, &out), E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
    ASSERT_TRUE(callback->WaitCompletions(1));
    EXPECT_EQ(callback->Completions()[0].status, E_INVALIDARG);
    EXPECT_EQ(callback->Completions()[0].userDef, kUserDef);
  }
}

// A caller in another process waits for its record at most the server's limit,
// whatever time-out it asked for: a worker that does not come to the record does
// not keep the call thread.
TEST_F(ServerObjectTest, CallerInAnotherProcessWaitsAtMostTheServersLimit) {
  ComPtr<IRobBrennicServer2> server = Create();
  WorkerBlocker blocker(server.Get());  // held until this test ends, well past the limit
  // A nonzero connection in the call context makes the call count as coming from a client
  // connection, as FromConnection does in the queue-share test.
  const CallerIdentity caller{7, getpid(), geteuid(), getegid(), {}};
  CallContext context(caller, {});
  ScopedCallContext remote(&context);
  // INFINITE is asked for, yet the call still returns E_FAIL once the server's own limit has
  // passed.
  RobInParams in = InParams(nullptr, RobCallType::Sync, INFINITE);
  BSTR user = reinterpret_cast<BSTR>(0x1);
  BSTR password = reinterpret_cast<BSTR>(0x1);

  EXPECT_EQ(server->GetFTPUserAndPassword(&in, &user, &password), E_FAIL);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(password, nullptr);
}

TEST_F(ServerObjectTest, AsyncWaitingCallReturnsAtOnceWithNullOutputs) {
  ComPtr<IRobBrennicServer2> server = Create();
  auto blocker = std::make_unique<WorkerBlocker>(server.Get());
  RobInParams in = InParams(callback_->Unknown(), RobCallType::Async, kFakeWaitMs);
  BSTR user = reinterpret_cast<BSTR>(0x1);
  BSTR password = reinterpret_cast<BSTR>(0x1);

  // An asynchronous call returns at once and leaves its outputs null. Its answer comes only
  // through the callback.
  EXPECT_EQ(server->GetFTPUserAndPassword(&in, &user, &password), S_OK);  // the worker is held: no wait
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(password, nullptr);
  EXPECT_EQ(callback_->RefCount(), 2u);  // travels with the record

  blocker.reset();
  ASSERT_TRUE(callback_->WaitCompletions(1));
  // The released worker, outside sSession, refuses the record.
  EXPECT_EQ(callback_->Completions()[0].status, ROB_E_NOT_CONNECTED);
}

// Outside sSession these calls are refused before any record is queued, because the callback's
// AddRef count stays at MakeComObject's single call. The strings they would transform are left as
// they were; only the connected flag and the address are written.
TEST_F(ServerObjectTest, PathCallsOutsideSSessionAreRefusedWithoutWritingTheirStrings) {
  ComPtr<IRobBrennicServer2> server = Create();
  CComBSTR path(u"/x");
  BSTR untouched = reinterpret_cast<BSTR>(0x1);
  BSTR transformed = untouched;
  BSTR user = untouched;
  BSTR password = untouched;
  BSTR ip = untouched;
  LONG connected = 7;

  EXPECT_EQ(server->TransformEnvironmentVarInFilePath(&in_, path, &transformed), ROB_E_NOT_CONNECTED);
  EXPECT_EQ(transformed, untouched);
  EXPECT_EQ(server->GetFTPUserAndPasswAndTransformEnvVarInFilePath(&in_, path, &transformed, &user, &password,
                                                                  &connected),
            ROB_E_NOT_CONNECTED);
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(transformed, untouched);
  EXPECT_EQ(user, untouched);
  // Reset to 7 so the next check shows GetBrennicServerMiscData writes 0 itself.
  connected = 7;
  EXPECT_EQ(server->GetBrennicServerMiscData(&in_, path, &transformed, &user, &password, &connected, &ip),
            ROB_E_NOT_CONNECTED);
  EXPECT_EQ(ip, nullptr);
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(callback_->AddRefCalls(), 1u);
}

// --- GetProperty --------------------------------------------------------------------------

TEST_F(ServerObjectTest, GetPropertyAnswersTheDefaultsOnceTheQueueIsDrained) {
  ComPtr<IRobBrennicServer2> server = Create();
  // The time scale is set to 1 so that each call gets its whole wait for the queue to drain.
  ScopedTimeScale wholeWait(1);
  struct Case {
    ULONG prop;
    const char16_t* expected;
  };
  // 16000 for kPropertyMaxMessageSize and 3800 for kPropertySecondLimit are the answers of a new
  // session.
  for (const Case& c : {Case{kPropertyMaxMessageSize, u"16000"}, Case{kPropertySecondLimit, u"3800"}}) {
    BSTR out = nullptr;
    ASSERT_EQ(server->GetProperty(&in_, c.prop, &out), S_OK);
    CComBSTR value = CComBSTR::Attach(out);
    EXPECT_EQ(value.View(), c.expected);
  }
  // The answer is read from the session, so changing it there changes what GetProperty reports.
  Session(server.Get())->SetMaxMessageSize(20000);
  BSTR out = nullptr;
  ASSERT_EQ(server->GetProperty(&in_, kPropertyMaxMessageSize, &out), S_OK);
  EXPECT_EQ(CComBSTR::Attach(out).View(), u"20000");
  EXPECT_EQ(callback_->AddRefCalls(), 1u);  // GetProperty takes no reference
}

TEST_F(ServerObjectTest, GetPropertyRefusesOtherPropertiesAndAMissingOutput) {
  ComPtr<IRobBrennicServer2> server = Create();
  // Any property other than the two known ones is refused, and the output is set to null.
  for (ULONG prop : {0u, 3u, 1024u}) {
    BSTR out = reinterpret_cast<BSTR>(0x1);
    EXPECT_EQ(server->GetProperty(&in_, prop, &out), E_INVALIDARG) << prop;
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(server->GetProperty(&in_, kPropertySecondLimit, nullptr), E_POINTER);
}

TEST_F(ServerObjectTest, GetPropertyWaitThatTimesOutAnswers3800AndTheLateSignalIsHarmless) {
  ComPtr<IRobBrennicServer2> server = Create();
  auto blocker = std::make_unique<WorkerBlocker>(server.Get());
  BSTR out = nullptr;
  // The worker is held, so the wait for the drained queue runs out. The call reports E_UNEXPECTED
  // but still hands out "3800" rather than the session's 16000.
  EXPECT_EQ(server->GetProperty(&in_, kPropertyMaxMessageSize, &out), E_UNEXPECTED);
  EXPECT_EQ(CComBSTR::Attach(out).View(), u"3800");

  // The worker sets the record's event after the call has closed its own handle.
  blocker.reset();
  ScopedTimeScale wholeWait(1);
  // After the late signal, a new call behaves normally and reads the session's real value.
  ASSERT_EQ(server->GetProperty(&in_, kPropertyMaxMessageSize, &out), S_OK);
  EXPECT_EQ(CComBSTR::Attach(out).View(), u"16000");
}

// --- State, identity, not implemented ------------------------------------------------------

TEST_F(ServerObjectTest, IsServerRunningReportsOneOnlyInSSession) {
  ComPtr<IRobBrennicServer2> server = Create();
  // Preset to 7, so the check shows the call writes 0 before sSession.
  LONG running = 7;
  ASSERT_EQ(server->IsServerRunning(&running), S_OK);
  EXPECT_EQ(running, 0);
  ReachSession(server.Get());
  ASSERT_EQ(server->IsServerRunning(&running), S_OK);
  EXPECT_EQ(running, 1);
  EXPECT_EQ(server->IsServerRunning(nullptr), E_POINTER);
}

TEST_F(ServerObjectTest, EveryInterfaceSharesOneIdentity) {
  ComPtr<IRobBrennicServer2> server = Create();
  ComPtr<IUnknown> identity;
  ASSERT_EQ(server.As(IID_IUnknown, &identity), S_OK);
  // All five interfaces must lead back to one IUnknown; otherwise COM identity comparisons between
  // clients would fail.
  for (const IID* iid : {&IID_IRobBrennicServer, &IID_IRobBrennicServer2, &IID_IRobBrennicServerTrace,
                         &IID_IRobBrennicServerIPCCommand, &IID_IRobBrennicServerStatus}) {
    ComPtr<IUnknown> face;
    ASSERT_EQ(server.As(*iid, &face), S_OK);
    ComPtr<IUnknown> back;
    ASSERT_EQ(face.As(IID_IUnknown, &back), S_OK);
    EXPECT_EQ(back.Get(), identity.Get());
  }
  void* none = reinterpret_cast<void*>(0x1);
  // The factory's interface is not one of the object's, and the refusal nulls the output.
  EXPECT_EQ(server->QueryInterface(IID_IRobBrennicServerFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(Object(identity.Get()), Object(server.Get()));
}

TEST_F(ServerObjectTest, SubscribeOnSetAndOnAllIOAreNotImplementedAndTouchNothing) {
  ComPtr<IRobBrennicServer2> server = Create();
  ULONG cookie = 0xABCD;
  // Neither call takes a reference or writes the cookie; the counts and the 0xABCD value show it.
  EXPECT_EQ(server->SubscribeOnSet(&in_, &ev_, nullptr, 3, &cookie), E_NOTIMPL);
  EXPECT_EQ(server->SubscribeOnAllIO(&in_, &ev_, &cookie), E_NOTIMPL);
  EXPECT_EQ(cookie, 0xABCDu);
  EXPECT_EQ(callback_->AddRefCalls(), 1u);
  EXPECT_EQ(sink_->AddRefCalls(), 1u);
}

TEST_F(ServerObjectTest, ObjectWithoutSessionAnswersNotConnectedAndTakesNoReference) {
  ComPtr<IRobBrennicServer2> server;
  // The plain class-factory path makes an object with no session.
  ASSERT_EQ(factory_->CreateInstance(nullptr, IID_IRobBrennicServer2,
                                     reinterpret_cast<void**>(server.ReleaseAndGetAddressOf())),
            S_OK);
  CRobBrennicServer* object = Object(server.Get());
  // Preset values, so the checks below show which outputs each refusal writes.
  ULONG cookie = 0xABCD;
  BSTR text = reinterpret_cast<BSTR>(0x1);
  BSTR other = nullptr;
  LONG flag = 7;
  RobIPCHeaderInternal header{};

  EXPECT_EQ(server->Connect(&in_, url_, option_, 1), ROB_E_NOT_CONNECTED);
  EXPECT_EQ(server->SendCmd(&in_, cmd_, url_, prop_, arg_), ROB_E_NOT_CONNECTED);
  EXPECT_EQ(server->SubscribeOnEventUsingFilter(&in_, &ev_, url_, prop_, arg_, 0, &cookie, 0), ROB_E_NOT_CONNECTED);
  // Like a full-queue refusal, this refusal writes 0 to the cookie.
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(server->UnsubscribeOnEvent(&in_, 1, 0), ROB_E_NOT_CONNECTED);
  EXPECT_EQ(server->NoFileOperation(&in_), ROB_E_NOT_CONNECTED);
  EXPECT_EQ(object->SendIPCCmd(&in_, &ev_, cmd_, url_, prop_, arg_, &cookie), ROB_E_NOT_CONNECTED);
  // A null body is answered ROB_E_NOT_CONNECTED, not E_POINTER, so the session check comes before
  // the pointer checks.
  EXPECT_EQ(object->SendIPCMsg(&in_, &header, nullptr, 0), ROB_E_NOT_CONNECTED);
  EXPECT_EQ(server->GetProperty(&in_, kPropertySecondLimit, &text), ROB_E_NOT_CONNECTED);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(server->GetFTPUserAndPassword(&in_, &text, &other), ROB_E_NOT_CONNECTED);
  EXPECT_EQ(server->GetBrennicServerMiscData(&in_, url_, &text, &text, &other, &flag, &other), ROB_E_NOT_CONNECTED);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(server->Reconnect(), ROB_E_NOT_CONNECTED);
  // IsServerRunning is not refused without a session; it reports 0.
  EXPECT_EQ(server->IsServerRunning(&flag), S_OK);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(callback_->AddRefCalls(), 1u);
  EXPECT_EQ(sink_->AddRefCalls(), 1u);

  // Disconnect gives back no client count it never had, whatever the queue said.
  EXPECT_EQ(server->Disconnect(&in_, 1), ROB_E_NOT_CONNECTED);
  // The count stays at 0, never below.
  EXPECT_EQ(object->ClientCount(), 0);
}

// --- Entry traces -------------------------------------------------------------------------

TEST_F(ServerObjectTest, EntryTracesAreWrittenUnderTheirBitWithTheirPrecisions) {
  ComPtr<IRobBrennicServer2> server = Create();
  WorkerBlocker blocker(server.Get());
  CRobBrennicServer* object = Object(server.Get());
  // Sixteen characters: SendCmd's entry line cuts the command to 10, while SendIPCCmd's shows it
  // whole.
  CComBSTR longCmd(u"ABCDEFGHIJKLMNOP");
  // SendIPCCmd's entry line shows 60 of these 100 characters.
  CComBSTR longArg(std::u16string(100, u'z'));
  RobIPCHeaderInternal header{};
  header.ipcParams.did = -2;
  header.bodySize = 4;
  BYTE body[] = {'a', 'b', 'c', 'd'};  // no terminating zero
  ULONG cookie = 0;
  ULONG proxy = 5;

  {
    DebugCapture quiet;
    // Every trace bit except kTraceEntry: no entry line may appear.
    ScopedTraceLevel level(kTraceEntry ^ 0xFFFFFFFFu);
    ASSERT_EQ(server->SendCmd(&in_, longCmd, url_, prop_, arg_), S_OK);
    EXPECT_FALSE(quiet.Contains("CRobBrennicServer::SendCmd"));
  }
  DebugCapture capture;
  // Only the entry bit is on, so the lines checked below can come from nothing else.
  ScopedTraceLevel level(kTraceEntry);
  ASSERT_EQ(server->SendCmd(&in_, longCmd, url_, prop_, arg_), S_OK);
  ASSERT_EQ(server->SendCmd(nullptr, cmd_, url_, prop_, arg_), S_OK);
  ASSERT_EQ(server->SubscribeOnEventUsingFilter(&in_, &ev_, url_, prop_, arg_, 0, &cookie, 0), S_OK);
  ASSERT_EQ(server->UnsubscribeOnEvent(&in_, 0x1F, 0), S_OK);
  // In this line the URL is cut to its first 20 bytes, "/SYS-A/RAPID/T_ROB1/", while SendCmd's
  // lines show it whole.
  ASSERT_EQ(object->SendIPCCmd(&in_, &ev_, longCmd, url_, prop_, longArg, &proxy), S_OK);
  ASSERT_EQ(object->SendIPCMsg(&in_, &header, body, sizeof body), S_OK);

  const std::string z60(60, 'z');
  for (const std::string& line : {
           // userdef=119 comes from in_ and userdef=0 from the call without RobInParams. The
           // cookie is printed in hex, and the body shows exactly dataSize bytes.
           std::string("CRobBrennicServer::SendCmd cmd=ABCDEFGHIJ url=/SYS-A/RAPID/T_ROB1/x prop=value userdef=119\n"),
           std::string("CRobBrennicServer::SendCmd cmd=GetValue url=/SYS-A/RAPID/T_ROB1/x prop=value userdef=0\n"),
           FormatTraceTextF("CRobBrennicServer::Subscribe url=/SYS-A/RAPID/T_ROB1/x prop=value userdef=119 "
                            "cookie=0x%x\n",
                            static_cast<unsigned>(cookie)),
           std::string("CRobBrennicServer::Unubscribe userdef=119 cookie=0x1f\n"),
           "CRobBrennicServer::SendIPCCmd cmd=ABCDEFGHIJKLMNOP url=/SYS-A/RAPID/T_ROB1/ prop=value proparg=" + z60 +
               "\n",
           std::string("CRobBrennicServer::SendIPCMsg did=-2 pdata=abcd dataSize=4\n"),
       }) {
    EXPECT_TRUE(capture.Contains(line)) << line << "\n---\n" << capture.Text();
  }
  // Empties the queue while the worker is still held.
  while (TakeQueued(Session(server.Get()))) {
  }
}

// The entry lines cut long texts on a whole character: a URL whose 64th byte falls
// inside a two-byte character shows 63 bytes, never half of it.
TEST_F(ServerObjectTest, EntryTracesCutTextsOnWholeCharacters) {
  ComPtr<IRobBrennicServer2> server = Create();
  WorkerBlocker blocker(server.Get());
  // 63 one-byte characters, so the two-byte é takes bytes 64 and 65 and the cut at 64 would split
  // it.
  const std::u16string prefix(63, u'a');
  CComBSTR url(prefix + u"\u00e9tail");
  CComBSTR cmd(u"GETVALUEX\u00e9");  // its 10th byte is the first of the character
  DebugCapture capture;
  ScopedTraceLevel level(kTraceEntry);
  ASSERT_EQ(server->SendCmd(&in_, cmd, url, prop_, arg_), S_OK);
  // The command stops at 9 bytes and the URL at 63, each one byte short of its limit of 10 or 64.
  const std::string expected =
      "CRobBrennicServer::SendCmd cmd=GETVALUEX url=" + std::string(63, 'a') + " prop=value userdef=119\n";
  EXPECT_TRUE(capture.Contains(expected)) << capture.Text();
  while (TakeQueued(Session(server.Get()))) {
  }
}

}  // namespace
}  // namespace server_test
