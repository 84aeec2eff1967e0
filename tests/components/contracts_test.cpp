// The component contracts (ids, slot order) and the fakes that play the components
// in the session tests: a fake that broke its contract would make those tests prove
// nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "components/ashlink.h"
#include "components/component_trace.h"
#include "components/ferrow.h"
#include "components/orrin.h"
#include "components/rob_wait.h"
#include "fakes/fake_ashlink.h"
#include "fakes/fake_client.h"
#include "fakes/fake_ferrow.h"
#include "fakes/fake_orrin.h"
#include "idl/rob_guids.h"
#include "idl/rob_link_monitor.h"

namespace {

// --- Ids and slots ------------------------------------------------------------------

TEST(ComponentIds, AllDistinctFromEachOtherAndFromThePublishedOnes) {
  // The component class and interface ids plus the base ones, with every published id appended
  // after them. Each must be nonzero and appear once, since the set's insert fails on a repeat.
  std::vector<const GUID*> ids = {&CLSID_Ashlink,   &CLSID_RobWait,         &CLSID_Orrin,   &CLSID_Ferrow,
                                  &IID_IAshlink,    &IID_IComponentTrace,   &IID_IRobWait,  &IID_IOrrin,
                                  &IID_IOrrinLookup, &IID_IOrrinSubscribe, &IID_IFerrow,   &IID_IFerrow2,
                                  &IID_IUnknown,    &IID_IClassFactory};
  for (const RobGuidEntry& entry : RobPublishedGuids()) ids.push_back(entry.guid);
  std::set<GUID> seen;
  for (const GUID* id : ids) {
    EXPECT_NE(*id, GUID_NULL);
    EXPECT_TRUE(seen.insert(*id).second) << GuidToString(*id);
  }
}

// Slot of a virtual member function, from its member pointer: under the Itanium C++
// ABI (every Linux compiler) it holds 1 + the byte offset of the vtable entry.
template <class M>
std::size_t SlotOf(M member) {
  // Under that ABI a pointer to a member function is two words. For a virtual member, the first
  // word holds the vtable offset plus one.
  static_assert(sizeof(M) == 2 * sizeof(std::uintptr_t));
  std::uintptr_t raw[2];
  std::memcpy(raw, &member, sizeof raw);
  // Example: an entry at byte offset 24 on a 64-bit build gives raw[0] = 25, and (25 - 1) / 8 is
  // slot 3.
  return (raw[0] - 1) / sizeof(void*);
}

// The name labels a failing row. slot is measured from the member pointer, and expected is where
// callers look for it.
struct SlotCase {
  const char* name;
  std::size_t slot;
  std::size_t expected;
};

TEST(ComponentSlots, OperationsSitWhereTheCallersExpectThem) {
  // Gaps between listed slots, such as IFerrow going from 7 to 12, belong to members this table
  // does not check.
  const SlotCase cases[] = {
      {"IAshlink::Init", SlotOf(&IAshlink::Init), 3},
      {"IAshlink::Connect", SlotOf(&IAshlink::Connect), 4},
      {"IAshlink::Disconnect", SlotOf(&IAshlink::Disconnect), 5},
      {"IAshlink::IsConnected", SlotOf(&IAshlink::IsConnected), 6},
      {"IAshlink::Send", SlotOf(&IAshlink::Send), 7},
      {"IAshlink::Reconnect", SlotOf(&IAshlink::Reconnect), 8},
      {"IComponentTrace::SetTraceLevel", SlotOf(&IComponentTrace::SetTraceLevel), 3},
      {"IComponentTrace::DumpMessages", SlotOf(&IComponentTrace::DumpMessages), 5},
      {"IRobWait::Init", SlotOf(&IRobWait::Init), 3},
      {"IRobWait::Wait", SlotOf(&IRobWait::Wait), 4},
      {"IOrrin::RefreshForID", SlotOf(&IOrrin::RefreshForID), 4},
      {"IOrrinLookup::GetIdFromSystemID", SlotOf(&IOrrinLookup::GetIdFromSystemID), 5},
      {"IOrrinLookup::GetCtrlAddress", SlotOf(&IOrrinLookup::GetCtrlAddress), 8},
      {"IOrrinLookup::GetSystemID", SlotOf(&IOrrinLookup::GetSystemID), 11},
      {"IOrrinLookup::GetCtrlInfo", SlotOf(&IOrrinLookup::GetCtrlInfo), 13},
      {"IOrrinLookup::GetCommPortNumber", SlotOf(&IOrrinLookup::GetCommPortNumber), 15},
      {"IOrrinSubscribe::Subscribe", SlotOf(&IOrrinSubscribe::Subscribe), 3},
      {"IOrrinSubscribe::Unsubscribe", SlotOf(&IOrrinSubscribe::Unsubscribe), 4},
      {"IFerrow::PutFile", SlotOf(&IFerrow::PutFile), 5},
      {"IFerrow::GetFile", SlotOf(&IFerrow::GetFile), 6},
      {"IFerrow::DeleteFile", SlotOf(&IFerrow::DeleteFile), 7},
      {"IFerrow::CreateDirectory", SlotOf(&IFerrow::CreateDirectory), 12},
      {"IFerrow::RemoveDirectory", SlotOf(&IFerrow::RemoveDirectory), 13},
      {"IFerrow::Init", SlotOf(&IFerrow::Init), 14},
      {"IFerrow::SetHostAndUser", SlotOf(&IFerrow::SetHostAndUser), 17},
      {"IFerrow::RemoveDirectoryRecursive", SlotOf(&IFerrow::RemoveDirectoryRecursive), 18},
      {"IFerrow::NoOperation", SlotOf(&IFerrow::NoOperation), 19},
      {"IFerrow2::GetFileEx", SlotOf(&IFerrow2::GetFileEx), 20},
      {"IFerrow2::SetOption", SlotOf(&IFerrow2::SetOption), 21},
  };
  for (const SlotCase& c : cases) EXPECT_EQ(c.slot, c.expected) << c.name;
}

// --- FakeAshlink --------------------------------------------------------------------

// The session monitor's side of the link: records each report and its thread.
class RecordingMonitor : public ComObject<_IAshlinkMonitor, _IRobUnsolicited> {
 public:
  // Records under the lock, because reports come from the link's delivery thread while the test
  // thread reads them.
  HRESULT Status(ERCStatus stat, FILETIME*) override {
    std::lock_guard<std::mutex> lock(mu_);
    statuses_.push_back(stat);
    threads_.push_back(std::this_thread::get_id());
    return S_OK;
  }
  HRESULT Event(ULONG service, LONG length, BYTE* ram) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The buffer is copied with its given length, so zero bytes inside it are kept.
    events_.emplace_back(service, std::string(reinterpret_cast<char*>(ram), static_cast<std::size_t>(length)));
    threads_.push_back(std::this_thread::get_id());
    // S_FALSE rather than S_OK lets a test see that DeliverEvent hands the monitor's own result
    // back.
    return S_FALSE;
  }
  // Each accessor returns a copy taken under the lock, so the caller never reads while a delivery
  // appends.
  std::vector<ERCStatus> Statuses() {
    std::lock_guard<std::mutex> lock(mu_);
    return statuses_;
  }
  std::vector<std::pair<ULONG, std::string>> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::vector<ERCStatus> statuses_;
  std::vector<std::pair<ULONG, std::string>> events_;
  std::vector<std::thread::id> threads_;
};

class FakeAshlinkTest : public ::testing::Test {
 protected:
  HRESULT Connect(RecordingMonitor* monitor) {
    // Both pairs point at the same monitor. The order, monitor first and unsolicited second, is
    // the one Connect accepts; BadInterfacePairsAreRefused shows the swapped order refused.
    const LinkInterfacePair pairs[kLinkInterfacePairCount] = {{&IID__IAshlinkMonitor, monitor->Unknown()},
                                                               {&IID__IRobUnsolicited, monitor->Unknown()}};
    CComBSTR ip(u"10.0.0.7");
    CComBSTR sysid(u"{SYS}");
    // Passes this as the context, which the fake records and a test compares against the fixture.
    return link_->Connect(ip, sysid, 4, 5515, 8000, 32000, pairs, this);
  }

  ComPtr<FakeAshlink> link_ = MakeComObject<FakeAshlink>();
  ComPtr<RecordingMonitor> monitor_ = MakeComObject<RecordingMonitor>();
};

TEST_F(FakeAshlinkTest, ReportsArriveOnTheLinksThreadInOrder) {
  ASSERT_EQ(Connect(monitor_.Get()), S_OK);
  ASSERT_EQ(link_->Disconnect(), S_OK);
  // WaitDelivered blocks until the link's thread has delivered what was queued, so both reports
  // are in before the checks.
  ASSERT_TRUE(link_->WaitDelivered());

  EXPECT_EQ(monitor_->Statuses(), (std::vector<ERCStatus>{BRENNIC_CONNECT, BRENNIC_DISCONNECT}));
  for (std::thread::id id : monitor_->Threads()) {
    // Every report must come from the link's own delivery thread, never the caller's.
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, link_->DeliveryThreadId());
  }
  const AshlinkConnectCall call = link_->Connects().at(0);
  EXPECT_EQ(call.ip, u"10.0.0.7");
  EXPECT_EQ(call.sysid, u"{SYS}");
  EXPECT_EQ(call.port, 5515u);
  EXPECT_EQ(call.sendInterval, 8000u);
  EXPECT_EQ(call.rcvInterval, 32000u);
  EXPECT_EQ(call.unsolicitedIid, IID__IRobUnsolicited);
  EXPECT_EQ(call.context, this);
}

TEST_F(FakeAshlinkTest, MonitorReferencesGoWithDisconnect) {
  ASSERT_EQ(Connect(monitor_.Get()), S_OK);
  ASSERT_TRUE(link_->WaitDelivered());
  // Connect takes one reference per interface pair, and both are the same object, so the count
  // goes from 1 to 3.
  EXPECT_EQ(monitor_->RefCount(), 3u);  // ours and the link's two
  ASSERT_EQ(link_->Disconnect(), S_OK);
  ASSERT_TRUE(link_->WaitDelivered());
  EXPECT_EQ(monitor_->RefCount(), 1u);
  EXPECT_FALSE(link_->HoldsMonitor());
  // After Disconnect the link holds no monitor, so a further report has nobody to reach and gives
  // E_UNEXPECTED.
  EXPECT_EQ(link_->ReportStatus(BRENNIC_LINK_DOWN), E_UNEXPECTED);
}

TEST_F(FakeAshlinkTest, ReferencesGoWithTheLinkAndTheLastReportStillArrives) {
  ComPtr<FakeOrrin> scanner = MakeComObject<FakeOrrin>();
  // Init takes a reference to the scanner, seen as its count of 2.
  ASSERT_EQ(link_->Init(2, static_cast<IOrrin*>(scanner.Get())), S_OK);
  ASSERT_EQ(Connect(monitor_.Get()), S_OK);
  EXPECT_EQ(scanner->RefCount(), 2u);
  // Dropping the link releases the monitor and scanner references it held. The connect report
  // already queued was still delivered, and no disconnect report is added.
  link_.Reset();
  EXPECT_EQ(monitor_->RefCount(), 1u);
  EXPECT_EQ(scanner->RefCount(), 1u);
  EXPECT_EQ(monitor_->Statuses(), std::vector<ERCStatus>{BRENNIC_CONNECT});
}

// A Connect that follows a Disconnect at once keeps its own interfaces, although
// the disconnect report is still on its way.
TEST_F(FakeAshlinkTest, ConnectRightAfterDisconnectKeepsTheNewInterfaces) {
  ComPtr<RecordingMonitor> second = MakeComObject<RecordingMonitor>();
  ASSERT_EQ(Connect(monitor_.Get()), S_OK);
  ASSERT_EQ(link_->Disconnect(), S_OK);
  // The second Connect comes while the first disconnect report may still be queued. The checks
  // show that report reaches only the first monitor and releases only its references.
  ASSERT_EQ(Connect(second.Get()), S_OK);
  ASSERT_TRUE(link_->WaitDelivered());
  EXPECT_EQ(monitor_->RefCount(), 1u);
  EXPECT_EQ(second->RefCount(), 3u);
  EXPECT_EQ(monitor_->Statuses(), (std::vector<ERCStatus>{BRENNIC_CONNECT, BRENNIC_DISCONNECT}));
  EXPECT_EQ(second->Statuses(), std::vector<ERCStatus>{BRENNIC_CONNECT});
}

TEST_F(FakeAshlinkTest, FailedConnectHoldsNothingAndReportsNothing) {
  // QueueResult scripts the next Connect to return this code instead of connecting.
  link_->Calls().QueueResult(AshlinkOp::Connect, MakeHr(0xC0040402));
  EXPECT_EQ(Connect(monitor_.Get()), MakeHr(0xC0040402));
  ASSERT_TRUE(link_->WaitDelivered());
  // After the failed Connect the count is still 1 and no status was reported. IsConnected then
  // overwrites the 7 with 0.
  EXPECT_EQ(monitor_->RefCount(), 1u);
  EXPECT_TRUE(monitor_->Statuses().empty());
  LONG connected = 7;
  EXPECT_EQ(link_->IsConnected(&connected), S_OK);
  EXPECT_EQ(connected, 0);
}

TEST_F(FakeAshlinkTest, BadInterfacePairsAreRefused) {
  const LinkInterfacePair swapped[kLinkInterfacePairCount] = {{&IID__IRobUnsolicited, monitor_->Unknown()},
                                                               {&IID__IAshlinkMonitor, monitor_->Unknown()}};
  // Swapped pairs give E_INVALIDARG and a null array gives E_POINTER. Both calls still count as
  // Connect calls, and neither takes a reference.
  EXPECT_EQ(link_->Connect(nullptr, nullptr, 0, 0, 0, 0, swapped, nullptr), E_INVALIDARG);
  EXPECT_EQ(link_->Connect(nullptr, nullptr, 0, 0, 0, 0, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(monitor_->RefCount(), 1u);
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Connect), 2);
}

TEST_F(FakeAshlinkTest, EventBuffersReachTheUnsolicitedInterfaceWithTheirResult) {
  ASSERT_EQ(Connect(monitor_.Get()), S_OK);
  // The buffer has a zero byte in the middle, and DeliverEvent returns the monitor's own S_FALSE.
  EXPECT_EQ(link_->DeliverEvent(7, {'a', 0, 'b'}), S_FALSE);
  const auto events = monitor_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, 7u);
  EXPECT_EQ(events[0].second, std::string("a\0b", 3));
}

TEST_F(FakeAshlinkTest, SendCompletesItsCallbackExactlyOnce) {
  ComPtr<FakeCallback> callback = MakeComObject<FakeCallback>();
  // Of these fields, the test checks the callback and the 41, which comes back as the completion's
  // userDef.
  RobInParams in{nullptr, static_cast<_IRobCallback*>(callback.Get()), RobCallType::Async, 0, 41, 0, 9};
  BYTE request[] = {1, 2, 3};
  ASSERT_EQ(link_->Send(sizeof request, request, 3, &in), S_OK);
  // Send holds a reference to the callback until the send is completed.
  EXPECT_EQ(callback->RefCount(), 2u);
  EXPECT_EQ(link_->CompleteSend(0, {MakeHr(0xC0040404), u"answer", 2}), S_OK);
  // Index 0 is already completed, so a second completion is refused. The count of 1 shows the
  // callback's reference was released by the first.
  EXPECT_EQ(link_->CompleteSend(0, {}), E_INVALIDARG);
  EXPECT_EQ(callback->RefCount(), 1u);

  const auto done = callback->Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, MakeHr(0xC0040404));
  EXPECT_EQ(done[0].data.vt, VT_BSTR);
  EXPECT_EQ(done[0].data.text, u"answer");
  EXPECT_EQ(done[0].userDef, 41u);
  EXPECT_EQ(done[0].count, 2u);
  EXPECT_EQ(done[0].thread, link_->DeliveryThreadId());
  EXPECT_EQ(link_->Sends().at(0).buffer, (std::vector<BYTE>{1, 2, 3}));
}

TEST_F(FakeAshlinkTest, ResponderAnswersAndARefusedSendKeepsNoCallback) {
  ComPtr<FakeCallback> callback = MakeComObject<FakeCallback>();
  RobInParams in{nullptr, static_cast<_IRobCallback*>(callback.Get()), RobCallType::Async, 0, 5, 0, 0};
  // The responder answers each send on its own with one digit, the service number added to '0', so
  // service 6 answers "6".
  link_->SetResponder([](const AshlinkSendCall& call) {
    return std::optional<LinkAnswer>(LinkAnswer{0, std::u16string(1, static_cast<char16_t>(u'0' + call.service)), 0});
  });
  // The scripted failure hits only the first Send. That Send keeps no callback and gets no answer,
  // so only service 6 completes.
  link_->Calls().QueueResult(AshlinkOp::Send, E_FAIL);
  EXPECT_EQ(link_->Send(0, nullptr, 4, &in), E_FAIL);
  EXPECT_EQ(link_->Send(0, nullptr, 6, &in), S_OK);
  ASSERT_TRUE(callback->WaitCompletions(1));
  ASSERT_TRUE(link_->WaitDelivered());
  EXPECT_EQ(callback->Completions().size(), 1u);
  EXPECT_EQ(callback->Completions()[0].data.text, u"6");
  EXPECT_EQ(callback->RefCount(), 1u);
  // The responder already completed the send, so nothing is left at index 0.
  EXPECT_EQ(link_->CompleteSend(0, {}), E_INVALIDARG);
}

TEST_F(FakeAshlinkTest, IsConnectedFollowsTheReportsAndCanThrow) {
  LONG connected = 0;
  ASSERT_EQ(Connect(monitor_.Get()), S_OK);
  ASSERT_TRUE(link_->WaitDelivered());
  ASSERT_EQ(link_->IsConnected(&connected), S_OK);
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(link_->ReportStatus(BRENNIC_LINK_DOWN), S_OK);
  ASSERT_EQ(link_->IsConnected(&connected), S_OK);
  EXPECT_EQ(connected, 0);
  link_->SetIsConnectedThrows(true);
  EXPECT_ANY_THROW(link_->IsConnected(&connected));
}

// --- FakeOrrin ----------------------------------------------------------------------

class FakeOrrinTest : public ::testing::Test {
 protected:
  ULONG Subscribe(FakeEventSink* sink, ULONG userDef) {
    // Subscribes the sink to _IRobObjectEvents with the data contained. userDef comes back in each
    // event, and the returned cookie is what Unsubscribe takes.
    RobEventParams params{const_cast<GUID*>(&IID__IRobObjectEvents), static_cast<_IRobObjectEvents*>(sink), 0, 0,
                          userDef, RobContainData::Data};
    ULONG cookie = 0;
    EXPECT_EQ(scanner_->Subscribe(&params, &cookie), S_OK);
    return cookie;
  }

  ComPtr<FakeOrrin> scanner_ = MakeComObject<FakeOrrin>();
  ComPtr<FakeEventSink> sink_ = MakeComObject<FakeEventSink>();
};

TEST_F(FakeOrrinTest, SinkReceivesTheTextExactlyOnTheScannersThread) {
  const ULONG cookie = Subscribe(sink_.Get(), 0x5E55);
  EXPECT_NE(cookie, 0u);
  // The three numbers reach the sink as one text, each followed by a semicolon.
  EXPECT_EQ(scanner_->NotifyChange(12, kOrrinControllerLost, -3), S_OK);
  EXPECT_EQ(scanner_->NotifyText(u"1;2;"), S_OK);
  EXPECT_EQ(scanner_->NotifyEmpty(), S_OK);

  const auto events = sink_->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].data.vt, VT_BSTR);
  EXPECT_EQ(events[0].data.text, u"12;2;-3;");
  EXPECT_EQ(events[0].userDef, 0x5E55u);
  EXPECT_EQ(events[0].thread, scanner_->DeliveryThreadId());
  EXPECT_NE(events[0].thread, std::this_thread::get_id());
  EXPECT_EQ(events[1].data.text, u"1;2;");
  // NotifyEmpty delivers a VT_EMPTY value instead of text.
  EXPECT_EQ(events[2].data.vt, VT_EMPTY);
}

TEST_F(FakeOrrinTest, SinkFailuresAndExceptionsComeBackAsResults) {
  Subscribe(sink_.Get(), 0);
  sink_->Calls().QueueResult(SinkOp::OnChange, E_INVALIDARG);
  // The sink's scripted result comes back from NotifyText unchanged.
  EXPECT_EQ(scanner_->NotifyText(u"x"), E_INVALIDARG);
  sink_->SetDuringOnChange([] { throw std::runtime_error("sink fault"); });
  // A throw inside OnChange is caught and turned into E_UNEXPECTED. Both calls still count as
  // OnChange calls.
  EXPECT_EQ(scanner_->NotifyChange(1, 1, 0), E_UNEXPECTED);
  EXPECT_EQ(sink_->Calls().Count(SinkOp::OnChange), 2);
}

TEST_F(FakeOrrinTest, UnsubscribeReleasesTheSink) {
  const ULONG cookie = Subscribe(sink_.Get(), 0);
  EXPECT_EQ(sink_->RefCount(), 2u);
  // An unknown cookie is refused and releases nothing.
  EXPECT_EQ(scanner_->Unsubscribe(cookie + 1), E_INVALIDARG);
  EXPECT_EQ(scanner_->Unsubscribe(cookie), S_OK);
  EXPECT_EQ(sink_->RefCount(), 1u);
  EXPECT_EQ(scanner_->NotifyChange(1, 1, 0), E_UNEXPECTED);  // nobody to tell
  Subscribe(sink_.Get(), 0);
  // Releasing the scanner drops the sink it still held from the second Subscribe.
  scanner_.Reset();
  EXPECT_EQ(sink_->RefCount(), 1u);
}

TEST_F(FakeOrrinTest, LookupsAnswerFromTheTableAndScriptedFailuresComeFirst) {
  // Registers controller 3 with system id {ABC} and address 10.1.1.3.
  scanner_->SetController(3, {u"{ABC}", u"10.1.1.3", 0, 5, 6});
  ComPtr<IOrrinLookup> lookup;
  ASSERT_EQ(ComPtr<IOrrin>(scanner_.Get()).As(IID_IOrrinLookup, &lookup), S_OK);

  ULONG id = 99;
  CComBSTR sysid(u"{abc}");
  // System ids match regardless of case: {abc} finds {ABC}.
  EXPECT_EQ(lookup->GetIdFromSystemID(sysid, &id), S_OK);
  EXPECT_EQ(id, 3u);
  CComBSTR other(u"{XYZ}");
  EXPECT_EQ(lookup->GetIdFromSystemID(other, &id), S_OK);
  // An unknown system id is not a failure: S_OK with id 0.
  EXPECT_EQ(id, 0u);
  ULONG port = 1;
  EXPECT_TRUE(FAILED(lookup->GetCommPortNumber(3, &port)));  // none reported
  // Controller 4 is not in the table, so the lookup is refused with E_INVALIDARG.
  EXPECT_EQ(lookup->GetCtrlInfo(4, &port, &id), E_INVALIDARG);
  CComBSTR address;
  scanner_->Calls().QueueResult(OrrinOp::GetCtrlAddress, E_FAIL);
  EXPECT_EQ(lookup->GetCtrlAddress(3, &address), E_FAIL);
  // A failed lookup leaves the BSTR null. The scripted failure is used only once, so the next call
  // answers from the table.
  EXPECT_EQ(address.Get(), nullptr);
  EXPECT_EQ(lookup->GetCtrlAddress(3, &address), S_OK);
  EXPECT_EQ(address.View(), u"10.1.1.3");

  // SetRefused makes the query for that interface id answer E_NOINTERFACE.
  scanner_->SetRefused(IID_IOrrinLookup, true);
  EXPECT_EQ(ComPtr<IOrrin>(scanner_.Get()).As(IID_IOrrinLookup, &lookup), E_NOINTERFACE);
}

// --- FakeFerrow ---------------------------------------------------------------------

TEST(FakeFerrowTest, BothInterfacesAreOneObjectAndTheSecondCanBeAbsent) {
  ComPtr<FakeFerrow> ferrow = MakeComObject<FakeFerrow>();
  ComPtr<IFerrow> first;
  ComPtr<IFerrow2> second;
  // Querying from IFerrow2 to IFerrow and back again shows that both interfaces are one object.
  ASSERT_EQ(ComPtr<IFerrow2>(ferrow.Get()).As(IID_IFerrow, &first), S_OK);
  ASSERT_EQ(first.As(IID_IFerrow2, &second), S_OK);
  CComBSTR host(u"10.0.0.7"), user(u"u"), password(u"p");
  EXPECT_EQ(first->SetHostAndUser(0, host, user, password), S_OK);
  EXPECT_EQ(second->SetOption(kFerrowOptionExtendedTransfer, 1), S_OK);

  // History keeps each call in order, with its text and number arguments: SetHostAndUser's three
  // texts, then SetOption's two numbers.
  const auto calls = ferrow->History();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].texts, (std::vector<std::u16string>{u"10.0.0.7", u"u", u"p"}));
  EXPECT_EQ(calls[1].numbers, (std::vector<LONG>{0, 1}));

  ferrow->SetRefused(IID_IFerrow2, true);
  EXPECT_EQ(first.As(IID_IFerrow2, &second), E_NOINTERFACE);
  first.Reset();
  // Only ferrow's own reference remains, so no interface taken through the queries is still held.
  EXPECT_EQ(ferrow->RefCount(), 1u);
}

}  // namespace
