// The network scanner under load: probes every millisecond over addresses whose
// controllers come, go and swap places, while other threads look things up,
// subscribe and unsubscribe, and change the address list.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "components/network_scanner.h"
#include "fakes/com_object.h"
#include "fakes/fake_client.h"

namespace {

// Drives one scanner from four threads at once: its own thread, probing every millisecond through
// ChurningNetwork, plus threads that do lookups, subscribe and unsubscribe, and remove and re-add
// one address. The steady sink, subscribed before any address exists, must receive 200 reports.
// Then every thread stops, the scanner is released, each report's text is checked for shape, and
// the sink must be held only by the test.
constexpr ULONG kPort = 5515;
const std::u16string kAddresses[] = {u"10.1.0.1", u"10.1.0.2", u"10.1.0.3"};

// Each probe answers with one of two system ids, or nothing, in turn per address.
class ChurningNetwork {
 public:
  HRESULT Probe(const std::u16string& address, ULONG, ProbeAnswer* answer) {
    // One counter is shared by every address and thread, so an answer depends on all probes before
    // it: turn 0 gives the address's own id, 1 sys-shared, 2 fails, 3 sys-shared, 4 the own id
    // again, and so on.
    const unsigned turn = turns_++;
    if (turn % 3 == 2) return E_FAIL;
    answer->systemId = turn % 2 == 0 ? u"sys-" + address.substr(address.size() - 1) : u"sys-shared";
    return S_OK;
  }

 private:
  std::atomic<unsigned> turns_{0};
};

bool WellFormed(const std::u16string& text) {
  int id = 0, kind = 0, known = 0;
  char tail = 0;
  const std::string narrow(text.begin(), text.end());
  // A character after the third ';' makes sscanf return 4, so such texts fail; the ids are sys-1,
  // sys-2, sys-3 and sys-shared, so at most 4 can be known.
  return std::sscanf(narrow.c_str(), "%d;%d;%d;%c", &id, &kind, &known, &tail) == 3 && id >= 1 &&
         (kind == kOrrinControllerFound || kind == kOrrinControllerLost) && known >= 1 && known <= 4;
}

TEST(ScannerRace, ProbesLookupsSubscriptionsAndListChangesTogether) {
  ChurningNetwork net;
  ComPtr<CNetworkScanner> scanner;
  ASSERT_EQ(CNetworkScanner::Create(
                [&net](const std::u16string& a, ULONG p, ProbeAnswer* out) { return net.Probe(a, p, out); }, &scanner),
            S_OK);
  ASSERT_EQ(scanner->SetProbeInterval(1), S_OK);
  auto steady = MakeComObject<FakeEventSink>();
  RobEventParams params{nullptr, steady.Get(), 0, 0, 0, RobContainData::Data};
  ULONG cookie = 0;
  ASSERT_EQ(scanner->Subscribe(&params, &cookie), S_OK);
  for (const auto& address : kAddresses) ASSERT_EQ(scanner->AddAddress(CComBSTR(address), kPort), S_OK);

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // lookups
    while (!done) {
      ULONG count = 0, id = 0;
      scanner->GetCount(&count);
      for (ULONG i = 0; i < count; ++i) {
        if (SUCCEEDED(scanner->GetIdByIndex(i, &id))) {
          CComBSTR text;
          scanner->GetCtrlAddress(id, &text);
          scanner->GetSystemID(id, &text);
          scanner->RefreshForID(id);
        }
      }
      scanner->GetIdFromSystemID(CComBSTR(u"sys-shared"), &id);
    }
  });
  threads.emplace_back([&] {  // short subscriptions
    while (!done) {
      auto sink = MakeComObject<FakeEventSink>();
      RobEventParams p{nullptr, sink.Get(), 0, 0, 1, RobContainData::Data};
      ULONG c = 0;
      if (scanner->Subscribe(&p, &c) == S_OK) {
        EXPECT_EQ(scanner->Unsubscribe(c), S_OK);
      }
    }
  });
  threads.emplace_back([&] {  // the address list
    while (!done) {
      scanner->RemoveAddress(CComBSTR(kAddresses[2]), kPort);
      scanner->AddAddress(CComBSTR(kAddresses[2]), kPort);
      scanner->Refresh();
    }
  });

  // Two hundred reports set the length of the run; the other threads loop until done is set.
  EXPECT_TRUE(steady->WaitEvents(200));
  done = true;
  for (std::thread& t : threads) t.join();
  scanner.Reset();  // joins the scanner's thread

  for (const SinkEventRecord& event : steady->Events()) {
    EXPECT_TRUE(WellFormed(event.data.text)) << std::string(event.data.text.begin(), event.data.text.end());
  }
  // With the scanner gone, only the test still holds the steady sink.
  EXPECT_EQ(steady->RefCount(), 1u);
}

}  // namespace
