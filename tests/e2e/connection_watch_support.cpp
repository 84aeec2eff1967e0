/*
 * Reads a client's connection-state watch and a scanner subscription. Each wait walks the sink's
 * records one number at a time until the wanted text shows. ScannerReports subscribes its own sink
 * when built and gives the cookie back when destroyed, so it must outlive every wait made on it.
 */
#include "connection_watch.h"

#include "common/status_codes.h"
#include "platform/codepage.h"
#include "platform/tick.h"

namespace e2e {

std::vector<std::u16string> StatesSince(const ServerClient& client, size_t from) {
  std::vector<std::u16string> all = client.States();
  // A `from` at or past the count gives an empty list rather than an out-of-range iterator; for
  // example, three states and a `from` of 3 give none.
  if (from >= all.size()) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

size_t WaitStateAfter(const ServerClient& client, size_t from, const std::u16string& text, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  for (size_t next = from + 1;; ++next) {
    const DWORD spent = GetTickCount() - start;
    // The timeout covers the whole search, not each state. With 20000 ms allowed and 15000 spent,
    // the next wait gets only 5000. Unsigned tick subtraction stays right across a wrap.
    if (spent >= timeoutMs || !client.state->WaitEvents(static_cast<int>(next), timeoutMs - spent)) return 0;
    if (client.States().at(next - 1) == text) return next;
  }
}

void ExpectStatusesMatchTexts(const ServerClient& client) {
  for (const SinkEventRecord& record : client.state->Events()) {
    const Answer state = FromEvent(record);
    if (state.text == kConnected) {
      EXPECT_EQ(state.status, S_OK) << Describe(state);
    } else if (state.text == kNotConnected) {
      EXPECT_EQ(state.status, ROB_E_NOT_CONNECTED) << Describe(state);
    } else if (state.text == kConnectError) {
      EXPECT_EQ(state.status, ROB_E_CONNECTION) << Describe(state);
    } else {
      ADD_FAILURE() << "a state the design does not have: " << Describe(state);
    }
  }
}

int RequestsSoFar(ControllerSimulator& controller) {
  controller.Value(Key(kSpeedUrl));  // publishes the statistics of every pass before it
  return controller.Stats().requests;
}

std::string Report(ULONG id, LONG kind, int known) {
  return std::to_string(id) + ";" + std::to_string(kind) + ";" + std::to_string(known) + ";";
}

ScannerReports::ScannerReports(IOrrin* scanner) : sink_(MakeComObject<FakeEventSink>()) {
  scanner->QueryInterface(IID_IOrrinSubscribe, reinterpret_cast<void**>(subscribe_.ReleaseAndGetAddressOf()));
  RobEventParams params = EventParams(sink_->Unknown(), RobContainData::Data);
  if (subscribe_) subscribed_ = subscribe_->Subscribe(&params, &cookie_);
}

ScannerReports::~ScannerReports() {
  // Only a successful Subscribe left a cookie to give back. When QueryInterface or Subscribe
  // failed, subscribe_ is not touched.
  if (SUCCEEDED(subscribed_)) subscribe_->Unsubscribe(cookie_);
}

std::vector<std::u16string> ScannerReports::Texts() const {
  std::vector<std::u16string> texts;
  for (const SinkEventRecord& event : sink_->Events()) texts.push_back(FromEvent(event).text);
  return texts;
}

bool ScannerReports::WaitFor(size_t from, const std::string& report) const {
  const std::u16string text = Utf8ToWide(report);
  for (size_t next = from + 1;; ++next) {
    if (!sink_->WaitEvents(static_cast<int>(next), kWaitMs)) return false;
    if (FromEvent(sink_->Events().at(next - 1)).text == text) return true;
  }
}

}  // namespace e2e
