// What the reconnect and scanner tests watch: the texts a client's connection-state
// watch heard, the scanner's own reports, and the controller's request count.
#pragma once

#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace e2e {

constexpr char16_t kConnected[] = u"CONNECTED";
constexpr char16_t kNotConnected[] = u"NOTCONNECTED";
constexpr char16_t kConnectError[] = u"E_CONNECT";  // the link was lost under a session

// The state texts heard after the first `from` ones.
std::vector<std::u16string> StatesSince(const ServerClient& client, size_t from);

// Waits until a state numbered above `from` (1-based) is `text`; that state's number,
// 0 when none came within timeoutMs.
size_t WaitStateAfter(const ServerClient& client, size_t from, const std::u16string& text,
                      DWORD timeoutMs = kWaitMs);

// Every state the watch heard carries the status that goes with its text:
// CONNECTED 0, NOTCONNECTED ROB_E_NOT_CONNECTED, E_CONNECT ROB_E_CONNECTION.
void ExpectStatusesMatchTexts(const ServerClient& client);

// The requests the controller has received, every one it has answered included: the
// statistics are read after a call that runs on the simulator's own thread.
int RequestsSoFar(ControllerSimulator& controller);

// A scanner report's text: "id;kind;known;".
std::string Report(ULONG id, LONG kind, int known);

// A subscriber of the scanner's own reports, for as long as it lives.
class ScannerReports {
 public:
  explicit ScannerReports(IOrrin* scanner);
  ~ScannerReports();
  ScannerReports(const ScannerReports&) = delete;
  ScannerReports& operator=(const ScannerReports&) = delete;

  HRESULT Subscribed() const { return subscribed_; }
  size_t Count() const { return sink_->Events().size(); }
  std::vector<std::u16string> Texts() const;
  // Waits for a report numbered above `from` that is `report`; false when none came.
  bool WaitFor(size_t from, const std::string& report) const;

 private:
  ComPtr<FakeEventSink> sink_;
  ComPtr<IOrrinSubscribe> subscribe_;
  ULONG cookie_ = 0;
  HRESULT subscribed_ = E_FAIL;
};

}  // namespace e2e
