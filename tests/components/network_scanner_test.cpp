// The network scanner's table and reports, with the network played by a scripted
// probe: which address answers with which system id is set by the test. The probe
// interval is set far out, so that only the probes a test asks for run.
#include "components/network_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/com_object.h"
#include "fakes/fake_class_factory.h"
#include "fakes/fake_client.h"
#include "fakes/fake_text.h"

namespace {

// Tests the scanner's id table, lookups, reports and subscriptions against ScriptedNetwork, which
// answers each address with what the test last set and logs every probe. ScannerTest builds a
// scanner per test with an hour-long probe interval and one subscribed sink, so probes come only
// from AddAddress, Refresh and RefreshForID. Tests wait for reports through that sink and call
// Settle to show that no further report is on its way before they count. Report texts read
// id;kind;known;, with kind 1 for found and 2 for lost; in these tests the last field tracks how
// many ids are known.
constexpr ULONG kPort = 5515;
// An hour in milliseconds, so no timed probe runs during a test.
constexpr ULONG kFarInterval = 3600 * 1000;

// The network as the scanner's probe sees it, and a log of the probes made.
class ScriptedNetwork {
 public:
  void Answer(const std::u16string& address, ProbeAnswer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[address] = std::move(answer);
  }
  void Silence(const std::u16string& address) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.erase(address);
  }
  void ThrowAt(const std::u16string& address) {
    std::lock_guard<std::mutex> lock(mu_);
    throwing_ = address;
  }

  // The probe is logged and waiters are woken before any throw or failure, so WaitProbed counts
  // probes that throw, go unanswered or use another port; a wrong port fails even where an answer
  // is set.
  HRESULT Probe(const std::u16string& address, ULONG port, ProbeAnswer* answer) {
    std::lock_guard<std::mutex> lock(mu_);
    probes_.push_back(address);
    cv_.notify_all();
    if (address == throwing_) throw std::runtime_error("probe fault");
    auto found = answers_.find(address);
    if (found == answers_.end() || port != kPort) return E_FAIL;
    *answer = found->second;
    return S_OK;
  }

  std::vector<std::u16string> Probes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return probes_;
  }
  // True once `address` has been probed `n` times in all.
  bool WaitProbed(const std::u16string& address, int n) {
    // Counts over the whole log, so n must include earlier probes of the address; returns false
    // after kFakeWaitMs.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kFakeWaitMs),
                        [&] { return std::count(probes_.begin(), probes_.end(), address) >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::u16string, ProbeAnswer> answers_;
  std::vector<std::u16string> probes_;
  std::u16string throwing_;
};

// The defaults give version 5.6 and an empty name; LookupsAnswerFromTheTable shows the system id
// then stands in for the name.
ProbeAnswer Ctrl(const std::u16string& sysid, const std::u16string& name = u"", ULONG major = 5, ULONG minor = 6) {
  return ProbeAnswer{sysid, name, major, minor};
}

std::u16string TextOf(const CComBSTR& b) { return std::u16string(b.View()); }

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds its own shared_ptr to the network, so the network outlives the fixture's
    // pointer for as long as the scanner keeps the function.
    ASSERT_EQ(CNetworkScanner::Create(
                  [net = net_](const std::u16string& a, ULONG p, ProbeAnswer* out) { return net->Probe(a, p, out); },
                  &scanner_),
              S_OK);
    ASSERT_EQ(scanner_->SetProbeInterval(kFarInterval), S_OK);
    // Subscribed before any address, so the sink hears every report a test causes.
    ASSERT_EQ(scanner_->Subscribe(&sinkParams_, &cookie_), S_OK);
  }

  HRESULT Add(const std::u16string& address) { return scanner_->AddAddress(CComBSTR(address), kPort); }

  // Reports so far, as their texts.
  std::vector<std::u16string> Reports() const {
    std::vector<std::u16string> texts;
    for (const SinkEventRecord& e : sink_->Events()) texts.push_back(e.data.text);
    return texts;
  }
  // Waits for the n-th report and returns all so far.
  std::vector<std::u16string> ReportsAfter(int n) {
    EXPECT_TRUE(sink_->WaitEvents(n)) << "only " << sink_->Events().size() << " reports";
    return Reports();
  }

  // Returns once every probe asked for so far has been applied and its reports
  // delivered: reports go out before the next probe starts, and a fresh address
  // with nothing behind it is probed after everything asked for before it.
  void Settle() {
    const std::u16string marker = u"10.255.0." + std::u16string(1, static_cast<char16_t>(u'1' + markers_++));
    ASSERT_EQ(Add(marker), S_OK);
    ASSERT_TRUE(net_->WaitProbed(marker, 1));
  }

  std::shared_ptr<ScriptedNetwork> net_ = std::make_shared<ScriptedNetwork>();
  ComPtr<FakeEventSink> sink_ = MakeComObject<FakeEventSink>();
  // Declared after sink_, so sink_.Get() is already set; userDef 0x5E55 comes back on each event,
  // and NoData still brings text events.
  RobEventParams sinkParams_{nullptr, sink_.Get(), 0, 0, 0x5E55, RobContainData::NoData};
  ULONG cookie_ = 0;
  // Declared after net_ and sink_, so it is destroyed before them.
  ComPtr<CNetworkScanner> scanner_;
  int markers_ = 0;
};

TEST_F(ScannerTest, SystemIdsGetIdsFromOneInTheOrderFirstSeen) {
  net_->Answer(u"10.0.0.1", Ctrl(u"sys-A", u"Cell A", 5, 6));
  net_->Answer(u"10.0.0.2", Ctrl(u"sys-B", u"", 4, 9));
  ASSERT_EQ(Add(u"10.0.0.1"), S_OK);
  // The first system id seen takes id 1, with one id known: 1;1;1;.
  ASSERT_EQ(ReportsAfter(1), std::vector<std::u16string>({u"1;1;1;"}));
  ASSERT_EQ(Add(u"10.0.0.2"), S_OK);
  // sys-B takes the next id, 2, and the known count becomes 2.
  ASSERT_EQ(ReportsAfter(2), std::vector<std::u16string>({u"1;1;1;", u"2;1;2;"}));

  const SinkEventRecord first = sink_->Events().at(0);
  EXPECT_EQ(first.userDef, 0x5E55u);
  EXPECT_EQ(first.data.vt, VT_BSTR) << "text whatever the subscriber's containData";
  EXPECT_NE(first.thread, std::this_thread::get_id()) << "reported on the scanner's thread";
}

TEST_F(ScannerTest, LookupsAnswerFromTheTable) {
  net_->Answer(u"10.0.0.1", Ctrl(u"sys-A", u"Cell A", 5, 6));
  net_->Answer(u"10.0.0.2", Ctrl(u"sys-B", u"", 4, 9));
  ASSERT_EQ(Add(u"10.0.0.1"), S_OK);
  ASSERT_EQ(Add(u"10.0.0.2"), S_OK);
  // Both found reports mean both answers are in the table before the lookups run.
  ReportsAfter(2);

  ULONG id = 99;
  EXPECT_EQ(scanner_->GetIdFromSystemID(CComBSTR(u"SYS-a"), &id), S_OK);
  EXPECT_EQ(id, 1u) << "system ids compare ignoring case";
  EXPECT_EQ(scanner_->GetIdFromSystemID(CComBSTR(u"sys-Z"), &id), S_OK);
  EXPECT_EQ(id, 0u) << "unknown: S_OK with 0";
  EXPECT_EQ(scanner_->GetIdFromSystemID(nullptr, &id), S_OK);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(scanner_->GetIdFromAddress(CComBSTR(u"10.0.0.2"), &id), S_OK);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(scanner_->GetIdFromName(CComBSTR(u"cell a"), &id), S_OK);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(scanner_->GetIdFromName(CComBSTR(u"sys-b"), &id), S_OK);
  EXPECT_EQ(id, 2u) << "without a name the system id stands in";

  CComBSTR text;
  EXPECT_EQ(scanner_->GetCtrlAddress(2, &text), S_OK);
  EXPECT_EQ(TextOf(text), u"10.0.0.2");
  EXPECT_EQ(scanner_->GetSystemID(1, &text), S_OK);
  EXPECT_EQ(TextOf(text), u"sys-A");
  EXPECT_EQ(scanner_->GetCtrlName(1, &text), S_OK);
  EXPECT_EQ(TextOf(text), u"Cell A");
  EXPECT_EQ(scanner_->GetCtrlName(2, &text), S_OK);
  EXPECT_EQ(TextOf(text), u"sys-B");
  EXPECT_EQ(scanner_->GetCtrlVersionText(2, &text), S_OK);
  EXPECT_EQ(TextOf(text), u"4.9");

  ULONG major = 0, minor = 0, port = 0, count = 0;
  EXPECT_EQ(scanner_->GetCtrlInfo(1, &major, &minor), S_OK);
  EXPECT_EQ(major, 5u);
  EXPECT_EQ(minor, 6u);
  EXPECT_EQ(scanner_->GetCommPortNumber(1, &port), S_OK);
  EXPECT_EQ(port, kPort);
  EXPECT_EQ(scanner_->GetCount(&count), S_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(scanner_->GetIdByIndex(1, &id), S_OK);
  EXPECT_EQ(id, 2u);
  LONG valid = 0;
  EXPECT_EQ(scanner_->IsCtrlValid(1, &valid), S_OK);
  EXPECT_EQ(valid, 1);
  FILETIME seen{};
  EXPECT_EQ(scanner_->GetLastSeen(1, &seen), S_OK);
  // Only nonzero is checked, since the time comes from the scanner's clock.
  EXPECT_NE(FileTimeToU64(seen), 0u);
}

TEST_F(ScannerTest, UnknownIdsAndMissingOutputsAreRefused) {
  CComBSTR text;
  ULONG n = 0, m = 0;
  LONG valid = 0;
  FILETIME seen{};
  struct Case {
    const char* what;
    HRESULT hr;
  };
  // No address has been added, so id 7 is unknown and index 0 lies past a count of 0; the calls
  // run in order as the array is built.
  const Case unknown[] = {
      {"GetCtrlAddress", scanner_->GetCtrlAddress(7, &text)},
      {"GetCtrlName", scanner_->GetCtrlName(7, &text)},
      {"GetSystemID", scanner_->GetSystemID(7, &text)},
      {"GetCtrlVersionText", scanner_->GetCtrlVersionText(7, &text)},
      {"GetCtrlInfo", scanner_->GetCtrlInfo(7, &n, &m)},
      {"GetCommPortNumber", scanner_->GetCommPortNumber(7, &n)},
      {"IsCtrlValid", scanner_->IsCtrlValid(7, &valid)},
      {"GetLastSeen", scanner_->GetLastSeen(7, &seen)},
      {"GetIdByIndex", scanner_->GetIdByIndex(0, &n)},
      {"RefreshForID", scanner_->RefreshForID(7)},
      {"RefreshForID(0)", scanner_->RefreshForID(0)},
      {"Unsubscribe", scanner_->Unsubscribe(cookie_ + 100)},
  };
  for (const Case& c : unknown) EXPECT_EQ(c.hr, E_INVALIDARG) << c.what;

  // Each call lacks an output or input pointer, and E_POINTER comes back even where the id, such
  // as 1, is also unknown; compare GetIdFromSystemID(nullptr, &id) above, which gives S_OK.
  const Case missing[] = {
      {"GetCount", scanner_->GetCount(nullptr)},
      {"GetIdByIndex", scanner_->GetIdByIndex(0, nullptr)},
      {"GetIdFromSystemID", scanner_->GetIdFromSystemID(nullptr, nullptr)},
      {"GetIdFromAddress", scanner_->GetIdFromAddress(nullptr, nullptr)},
      {"GetIdFromName", scanner_->GetIdFromName(nullptr, nullptr)},
      {"GetCtrlAddress", scanner_->GetCtrlAddress(1, nullptr)},
      {"GetCtrlInfo", scanner_->GetCtrlInfo(1, &n, nullptr)},
      {"GetCommPortNumber", scanner_->GetCommPortNumber(1, nullptr)},
      {"Subscribe", scanner_->Subscribe(nullptr, &n)},
      {"Subscribe cookie", scanner_->Subscribe(&sinkParams_, nullptr)},
  };
  for (const Case& c : missing) EXPECT_EQ(c.hr, E_POINTER) << c.what;
}

TEST_F(ScannerTest, SilenceIsReportedLostAndAnAnswerFoundAgainOnlyOnChange) {
  net_->Answer(u"10.0.0.1", Ctrl(u"sys-A"));
  ASSERT_EQ(Add(u"10.0.0.1"), S_OK);
  ReportsAfter(1);

  // Still there: no report.
  ASSERT_EQ(scanner_->Refresh(), S_OK);
  // Two probes are the Add's and this Refresh's, so the probe has run; Settle then shows it caused
  // no report.
  ASSERT_TRUE(net_->WaitProbed(u"10.0.0.1", 2));
  Settle();
  EXPECT_EQ(Reports().size(), 1u);

  net_->Silence(u"10.0.0.1");
  ASSERT_EQ(scanner_->Refresh(), S_OK);
  // Silence marks id 1 lost, with one id still known.
  EXPECT_EQ(ReportsAfter(2).back(), u"1;2;1;");
  LONG valid = 1;
  EXPECT_EQ(scanner_->IsCtrlValid(1, &valid), S_OK);
  EXPECT_EQ(valid, 0);
  CComBSTR address;
  EXPECT_EQ(scanner_->GetCtrlAddress(1, &address), S_OK);
  EXPECT_EQ(TextOf(address), u"10.0.0.1") << "a silent controller keeps its address";

  // Still silent: no second loss.
  ASSERT_EQ(scanner_->Refresh(), S_OK);
  // Settle alone suffices, as the marker is probed after the Refresh's probes.
  Settle();
  EXPECT_EQ(Reports().size(), 2u);

  net_->Answer(u"10.0.0.1", Ctrl(u"sys-A"));
  // The answer is back, so one probe of the id's address reports it found again.
  ASSERT_EQ(scanner_->RefreshForID(1), S_OK);
  EXPECT_EQ(ReportsAfter(3).back(), u"1;1;1;");
}

TEST_F(ScannerTest, AnotherSystemIdAtAKnownAddressIsANewControllerAndTheOldOneIsLost) {
  net_->Answer(u"10.0.0.1", Ctrl(u"sys-A"));
  ASSERT_EQ(Add(u"10.0.0.1"), S_OK);
  ReportsAfter(1);

  net_->Answer(u"10.0.0.1", Ctrl(u"sys-C"));
  ASSERT_EQ(scanner_->RefreshForID(1), S_OK);
  // The old controller's loss is reported before the new one is found, and sys-C takes id 2.
  EXPECT_EQ(ReportsAfter(3), std::vector<std::u16string>({u"1;1;1;", u"1;2;1;", u"2;1;2;"}));

  ULONG id = 0;
  EXPECT_EQ(scanner_->GetIdFromSystemID(CComBSTR(u"sys-A"), &id), S_OK);
  EXPECT_EQ(id, 1u) << "the old controller keeps its id";
  CComBSTR address;
  EXPECT_EQ(scanner_->GetCtrlAddress(1, &address), S_OK);
  EXPECT_EQ(TextOf(address), u"") << "it is no longer at that address";
  EXPECT_EQ(scanner_->GetCtrlAddress(2, &address), S_OK);
  EXPECT_EQ(TextOf(address), u"10.0.0.1");

  // A refresh of the old id, which has no address, probes every address; the
  // controller there is still sys-C, so nothing changes.
  ASSERT_EQ(scanner_->RefreshForID(1), S_OK);
  // Three probes: the Add, the first RefreshForID and this one.
  ASSERT_TRUE(net_->WaitProbed(u"10.0.0.1", 3));
  Settle();
  EXPECT_EQ(Reports().size(), 3u);

  // sys-A comes back where it was: id 1 again, and sys-C has gone from there.
  net_->Answer(u"10.0.0.1", Ctrl(u"sys-a"));
  ASSERT_EQ(scanner_->Refresh(), S_OK);
  // sys-C is lost as 2;2;2;, then sys-A is found again as 1;1;2;, with two ids still known.
  EXPECT_EQ(ReportsAfter(5), std::vector<std::u16string>({u"1;1;1;", u"1;2;1;", u"2;1;2;", u"2;2;2;", u"1;1;2;"}));
}

// A controller that moved: its old address falls silent and its system id answers
// at another listed address. Whichever address is probed first, it keeps its id, is
// reported found at the new address, and no new id appears.
struct MoveCase {
  const char* name;
  bool oldAddressProbedFirst;
  std::vector<std::u16string> expected;
};

class ScannerMoveTest : public ScannerTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(ScannerMoveTest, AKnownSystemIdAtANewAddressKeepsItsId) {
  const MoveCase& c = GetParam();
  net_->Answer(u"10.0.0.1", Ctrl(u"sys-A"));
  // The test relies on addresses being probed in the order they were added.
  if (c.oldAddressProbedFirst) {
    ASSERT_EQ(Add(u"10.0.0.1"), S_OK);
    ASSERT_EQ(Add(u"10.0.0.2"), S_OK);
  } else {
    ASSERT_EQ(Add(u"10.0.0.2"), S_OK);
    ASSERT_EQ(Add(u"10.0.0.1"), S_OK);
  }
  ReportsAfter(1);
  Settle();

  net_->Silence(u"10.0.0.1");
  net_->Answer(u"10.0.0.2", Ctrl(u"sys-A"));
  ASSERT_EQ(scanner_->Refresh(), S_OK);
  // Waiting for the expected count and then settling shows that no extra report follows.
  ReportsAfter(static_cast<int>(c.expected.size()));
  Settle();
  EXPECT_EQ(Reports(), c.expected);

  CComBSTR address;
  EXPECT_EQ(scanner_->GetCtrlAddress(1, &address), S_OK);
  EXPECT_EQ(TextOf(address), u"10.0.0.2");
  ULONG count = 0;
  EXPECT_EQ(scanner_->GetCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
}

INSTANTIATE_TEST_SUITE_P(Orders, ScannerMoveTest,
                         ::testing::Values(MoveCase{"NewAddressFirst", false, {u"1;1;1;", u"1;1;1;"}},
                                           MoveCase{"OldAddressFirst", true, {u"1;1;1;", u"1;2;1;", u"1;1;1;"}}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(ScannerTest, RefreshForIdProbesThatControllersAddressOnly) {
  net_->Answer(u"10.0.0.1", Ctrl(u"sys-A"));
  net_->Answer(u"10.0.0.2", Ctrl(u"sys-B"));
  ASSERT_EQ(Add(u"10.0.0.1"), S_OK);
  ASSERT_EQ(Add(u"10.0.0.2"), S_OK);
  ReportsAfter(2);
  Settle();
  // Includes the two Add probes and the first marker.
  const std::size_t before = net_->Probes().size();

  ASSERT_EQ(scanner_->RefreshForID(2), S_OK);
  ASSERT_TRUE(net_->WaitProbed(u"10.0.0.2", 2));
  Settle();
  const std::vector<std::u16string> probes = net_->Probes();
  ASSERT_EQ(probes.size(), before + 2) << "the refresh and the marker";
  EXPECT_EQ(probes[before], u"10.0.0.2");
}

TEST_F(ScannerTest, RemovingAnAddressStopsItsProbesAndLosesItsController) {
  net_->Answer(u"10.0.0.1", Ctrl(u"sys-A"));
  ASSERT_EQ(Add(u"10.0.0.1"), S_OK);
  ReportsAfter(1);

  ASSERT_EQ(scanner_->RemoveAddress(CComBSTR(u"10.0.0.1"), kPort), S_OK);
  // Removing the only address of id 1 reports it lost.
  EXPECT_EQ(ReportsAfter(2).back(), u"1;2;1;");
  EXPECT_EQ(scanner_->RemoveAddress(CComBSTR(u"10.0.0.1"), kPort), E_INVALIDARG);

  ASSERT_EQ(scanner_->Refresh(), S_OK);
  Settle();
  const std::vector<std::u16string> probes = net_->Probes();
  // Only the Add's probe; neither the Refresh nor anything after the removal probed 10.0.0.1.
  EXPECT_EQ(std::count(probes.begin(), probes.end(), u"10.0.0.1"), 1);
  EXPECT_EQ(scanner_->RefreshForID(1), S_OK) << "a known id, though nothing is probed for it";
}

TEST_F(ScannerTest, BadAddressesAreRefused) {
  EXPECT_EQ(scanner_->AddAddress(CComBSTR(u"controller.local"), kPort), E_INVALIDARG);
  EXPECT_EQ(scanner_->AddAddress(CComBSTR(u"10.0.0.300"), kPort), E_INVALIDARG);
  EXPECT_EQ(scanner_->AddAddress(nullptr, kPort), E_INVALIDARG);
  EXPECT_EQ(scanner_->AddAddress(CComBSTR(u"10.0.0.1"), 0), E_INVALIDARG);
  EXPECT_EQ(scanner_->AddAddress(CComBSTR(u"10.0.0.1"), 65536), E_INVALIDARG);
  EXPECT_EQ(scanner_->AddAddress(CComBSTR(u"10.0.0.1"), kPort), S_OK);
  // An entry is an address with its port: an exact repeat gives S_FALSE, and removing with another
  // port finds no entry.
  EXPECT_EQ(scanner_->AddAddress(CComBSTR(u"10.0.0.1"), kPort), S_FALSE);
  EXPECT_EQ(scanner_->RemoveAddress(CComBSTR(u"10.0.0.1"), kPort + 1), E_INVALIDARG);
}

TEST_F(ScannerTest, AProbeThatThrowsOrAnswersWithoutSystemIdCountsAsSilence) {
  net_->Answer(u"10.0.0.1", Ctrl(u"sys-A"));
  ASSERT_EQ(Add(u"10.0.0.1"), S_OK);
  ReportsAfter(1);
  // The answer stays set, yet the thrown probe is reported as a loss.
  net_->ThrowAt(u"10.0.0.1");
  ASSERT_EQ(scanner_->Refresh(), S_OK);
  EXPECT_EQ(ReportsAfter(2).back(), u"1;2;1;");

  // An empty system id adds no controller and no report, so Settle, not a report, shows the probe
  // is done.
  net_->Answer(u"10.0.0.2", Ctrl(u""));
  ASSERT_EQ(Add(u"10.0.0.2"), S_OK);
  Settle();
  ULONG count = 0;
  EXPECT_EQ(scanner_->GetCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
}

TEST_F(ScannerTest, EverySubscriberHearsEachReportUntilItUnsubscribes) {
  auto second = MakeComObject<FakeEventSink>();
  auto thrower = MakeComObject<FakeEventSink>();
  thrower->SetDuringOnChange([] { throw std::runtime_error("sink fault"); });
  RobEventParams throwerParams{nullptr, thrower.Get(), 0, 0, 3, RobContainData::Data};
  RobEventParams secondParams{nullptr, second.Get(), 0, 0, 2, RobContainData::Data};
  ULONG throwerCookie = 0, secondCookie = 0;
  ASSERT_EQ(scanner_->Subscribe(&throwerParams, &throwerCookie), S_OK);
  ASSERT_EQ(scanner_->Subscribe(&secondParams, &secondCookie), S_OK);
  EXPECT_NE(throwerCookie, secondCookie);
  EXPECT_NE(secondCookie, 0u);

  net_->Answer(u"10.0.0.1", Ctrl(u"sys-A"));
  ASSERT_EQ(Add(u"10.0.0.1"), S_OK);
  ASSERT_TRUE(second->WaitEvents(1)) << "a sink that throws does not stop the others";
  EXPECT_EQ(second->Events().at(0).userDef, 2u);

  ASSERT_EQ(scanner_->Unsubscribe(secondCookie), S_OK);
  EXPECT_EQ(scanner_->Unsubscribe(secondCookie), E_INVALIDARG);
  net_->Silence(u"10.0.0.1");
  ASSERT_EQ(scanner_->Refresh(), S_OK);
  // Waiting on the fixture's sink shows the lost report has gone out.
  ReportsAfter(2);
  Settle();
  EXPECT_EQ(second->Events().size(), 1u);
  // The found and the lost report both reached thrower despite its throws.
  EXPECT_EQ(thrower->Calls().Count(SinkOp::OnChange), 2);
}

TEST_F(ScannerTest, SubscribersWithoutTheEventInterfaceAreRefused) {
  auto callbackOnly = MakeComObject<FakeCallback>();
  RobEventParams params{nullptr, callbackOnly.Get(), 0, 0, 0, RobContainData::Data};
  ULONG cookie = 0;
  // FakeCallback lacks the event interface, so E_NOINTERFACE; a null sink gives E_INVALIDARG
  // instead.
  EXPECT_EQ(scanner_->Subscribe(&params, &cookie), E_NOINTERFACE);
  params.pSink = nullptr;
  EXPECT_EQ(scanner_->Subscribe(&params, &cookie), E_INVALIDARG);
}

TEST_F(ScannerTest, ASinkMayCallBackIntoTheScanner) {
  std::atomic<ULONG> countSeen{0};
  // Runs on the scanner's thread during delivery; the lookup must return from there, and the count
  // already includes the controller being reported.
  sink_->SetDuringOnChange([&] {
    ULONG count = 0;
    EXPECT_EQ(scanner_->GetCount(&count), S_OK);
    countSeen = count;
  });
  net_->Answer(u"10.0.0.1", Ctrl(u"sys-A"));
  ASSERT_EQ(Add(u"10.0.0.1"), S_OK);
  ReportsAfter(1);
  Settle();  // the OnChange call has returned
  EXPECT_EQ(countSeen.load(), 1u);
}

TEST_F(ScannerTest, TheIntervalProbesByItself) {
  ASSERT_EQ(Add(u"10.0.0.1"), S_OK);
  ASSERT_EQ(scanner_->SetProbeInterval(1), S_OK);
  EXPECT_TRUE(net_->WaitProbed(u"10.0.0.1", 4));
}

// The last reference may go inside OnChange, on the scanner's own thread.
TEST(ScannerLifetime, ReleasedFromItsOwnThreadItStillEnds) {
  struct Ended {
    std::promise<void> done;
    // Runs when the last shared_ptr to Ended goes; after ended.reset() that is the copy inside the
    // probe lambda, so the future is ready once the scanner destroys its probe function.
    ~Ended() { done.set_value(); }
  };
  auto ended = std::make_shared<Ended>();
  std::future<void> gone = ended->done.get_future();
  auto net = std::make_shared<ScriptedNetwork>();
  net->Answer(u"10.0.0.1", Ctrl(u"sys-A"));
  ComPtr<CNetworkScanner> scanner;
  ASSERT_EQ(CNetworkScanner::Create(
                [net, ended](const std::u16string& a, ULONG p, ProbeAnswer* out) { return net->Probe(a, p, out); },
                &scanner),
            S_OK);
  ended.reset();
  auto sink = MakeComObject<FakeEventSink>();
  RobEventParams params{nullptr, sink.Get(), 0, 0, 0, RobContainData::Data};
  ULONG cookie = 0;
  ASSERT_EQ(scanner->Subscribe(&params, &cookie), S_OK);
  // Detach leaves raw as the test's only reference, and the sink drops it inside OnChange on the
  // scanner's thread.
  CNetworkScanner* raw = scanner.Detach();
  sink->SetDuringOnChange([raw] { raw->Release(); });
  ASSERT_EQ(raw->AddAddress(CComBSTR(u"10.0.0.1"), kPort), S_OK);
  EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(kFakeWaitMs)), std::future_status::ready);
  EXPECT_EQ(sink->RefCount(), 1u) << "the scanner let go of its sink";
}

TEST(ScannerClass, CreatedThroughItsClassObjectWithEveryInterface) {
  ComPtr<IClassFactory> factory = CreateNetworkScannerClassObject();
  ASSERT_TRUE(factory);
  // Registers the class object under CLSID_Orrin for this scope, so CoCreateInstance finds it.
  ScopedClassObject registered(CLSID_Orrin, factory.Get());
  ComPtr<IOrrin> orrin;
  ASSERT_EQ(CoCreateInstance(CLSID_Orrin, nullptr, CLSCTX_ALL, IID_IOrrin,
                             reinterpret_cast<void**>(orrin.ReleaseAndGetAddressOf())),
            S_OK);
  ComPtr<IOrrinLookup> lookup;
  ComPtr<IOrrinSubscribe> subscribe;
  ComPtr<IOrrinConfig> config;
  EXPECT_EQ(orrin.As(IID_IOrrinLookup, &lookup), S_OK);
  EXPECT_EQ(orrin.As(IID_IOrrinSubscribe, &subscribe), S_OK);
  EXPECT_EQ(orrin.As(IID_IOrrinConfig, &config), S_OK);
  ComPtr<IUnknown> a, b;
  EXPECT_EQ(lookup.As(IID_IUnknown, &a), S_OK);
  EXPECT_EQ(config.As(IID_IUnknown, &b), S_OK);
  // IUnknown fetched through two different interfaces must be the same pointer.
  EXPECT_EQ(a.Get(), b.Get()) << "one identity";
  ULONG count = 7;
  EXPECT_EQ(lookup->GetCount(&count), S_OK);
  // A new instance knows no controllers.
  EXPECT_EQ(count, 0u);
}

}  // namespace
