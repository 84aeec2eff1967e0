// What the end-to-end tests share: a simulated controller on a loopback address with
// an FTP root of its own, the server's classes and the real outside components
// served in-process the way robbrennicserver serves them, a real network scanner that
// knows the controller, and a client that makes server objects through the factory
// and waits for what the server hands back.
//
// Every duration of the design is shortened by kTimeScale, on both sides of the link,
// so reconnects and probes run their real code paths quickly. At the end of every
// test the process-wide tables must be empty again: no object, no client process
// entry, no module lock left behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/timing.h"
#include "components/network_scanner.h"
#include "components/orrin.h"
#include "fakes/fake_client.h"
#include "fakes/scoped_env.h"
#include "idl/rob_server.h"
#include "idl/rob_server_factory.h"
#include "idl/rob_server_ipc.h"
#include "tools/sim/controller_simulator.h"

namespace e2e {

constexpr DWORD kTimeScale = 10;
// How long a test waits for anything the server or the controller should do.
constexpr DWORD kWaitMs = 20000;

constexpr char kSystemId[] = "E2E-CTRL-1";
constexpr char kControllerName[] = "e2e cell";

// The items of the default controller, by the url a client gives (the first segment
// names the controller; the server puts the controller's address there).
constexpr char16_t kSpeedUrl[] = u"/ctrl/RAPID/T_ROB1/user/speed";       // text "100"
constexpr char16_t kBlobUrl[] = u"/ctrl/RAPID/T_ROB1/user/blob";         // bytes 00 01 ff 80 00 7f
constexpr char16_t kDo1Url[] = u"/ctrl/IO/DO1";                          // "0", event id 100
constexpr char16_t kDo2Url[] = u"/ctrl/IO/DO2";                          // "0", event id 100
constexpr char16_t kPulseUrl[] = u"/ctrl/IO/Pulse";                      // "OFF", no data
constexpr char16_t kCounterUrl[] = u"/ctrl/SYS/Counter";                 // counts on a timer
constexpr char16_t kValue[] = u"Value";
constexpr char kBlobBytes[] = {'\x00', '\x01', '\xff', '\x80', '\x00', '\x7f'};
// The controller's environment: HOME=/hd0a, TEMP=/hd0a/temp.

// The simulator's key of a client url: the part after the controller segment.
ItemKey Key(const char16_t* url, const char16_t* property = kValue);

// The default controller: the items above, the environment, FTP at `ftpRoot`.
SimConfig DefaultController(const std::string& ftpRoot);

// What a client received through one completion or one event.
struct Answer {
  bool came = false;  // false: nothing arrived in time
  LONG status = 0;
  VARTYPE vt = VT_EMPTY;
  std::u16string text;  // the VT_BSTR's code units, a counted trailing NUL removed
  std::string bytes;    // the VT_BSTR's bytes
};
Answer FromCompletion(const CompletionRecord& record);
Answer FromEvent(const SinkEventRecord& record);
std::string Describe(const Answer& answer);  // for failure messages

RobInParams InParams(IUnknown* callback, ULONG timeOut = 0);
RobEventParams EventParams(IUnknown* sink, RobContainData containData, ULONG userDef = 0);

// A server object with the client's connection-state watch on it.
struct ServerClient {
  ComPtr<IRobBrennicServer2> server;
  ComPtr<FakeEventSink> state;  // the texts CONNECTED / NOTCONNECTED ... in order
  ULONG stateCookie = 0;

  // The connection-state texts heard so far.
  std::vector<std::u16string> States() const;
};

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

// A command on its way, its callback completed later; the call's own result is
// checked. `data` goes as it is, so a byte string keeps its byte length.
ComPtr<FakeCallback> StartCmd(IRobBrennicServer2* server, const std::u16string& cmd, const std::u16string& url,
                              BSTR data, ULONG timeOut = 0);

// The completion of a call that returned `hr`; a refused call is its own answer.
Answer AwaitCompletion(const FakeCallback* callback, HRESULT hr);
// One call of the server object with a callback of its own; waits for its completion.
Answer Call(const std::function<HRESULT(RobInParams*)>& call);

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
  // Waits for a report numbered above `from` that the controller with `systemId` was
  // found; its scanner id, 0 when none came.
  ULONG WaitFound(size_t from, IOrrinLookup* lookup, const std::string& systemId) const;

 private:
  ComPtr<FakeEventSink> sink_;
  ComPtr<IOrrinSubscribe> subscribe_;
  ULONG cookie_ = 0;
  HRESULT subscribed_ = E_FAIL;
};

class EndToEndTest : public ::testing::Test {
 protected:
  // Starts the default controller and lets the scanner find it.
  void SetUp() override;
  // Disconnects every client ConnectClient connected, releases every server object
  // made, stops everything and checks that the process-wide tables are empty.
  void TearDown() override;

  // Stops the controller and starts `config` in its place (the FTP root of the default
  // one unless it names its own), at a new link port; returns once the scanner has
  // found it there, so that a session made or reconnecting next goes to the new port.
  // The old address is no longer probed.
  void RestartController(SimConfig config);

  // A server object for the simulated controller through the real factory, with the
  // connection-state watch, connected by one client; waits until CONNECTED.
  ServerClient ConnectClient();
  // The same, without connecting.
  ServerClient MakeClient();

  // The client calls; each waits for the completion of its callback.
  Answer SendCmd(IRobBrennicServer2* server, const std::u16string& cmd, const std::u16string& url,
                 const std::u16string& property = kValue, const std::u16string& arg = u"", ULONG timeOut = 0);
  // Subscribes `sink` with the subscription filter `filter`; *cookie receives the
  // cookie. The answer is the completion's.
  Answer Subscribe(IRobBrennicServer2* server, FakeEventSink* sink, const std::u16string& url,
                   RobContainData containData, ULONG* cookie, const std::u16string& property = kValue,
                   ULONG filter = 0);
  Answer Unsubscribe(IRobBrennicServer2* server, ULONG cookie);
  Answer Disconnect(IRobBrennicServer2* server);

  // The n-th event (1-based) `sink` received, once it has come.
  static Answer WaitEvent(const FakeEventSink* sink, size_t n, DWORD timeoutMs = kWaitMs);

  // The scanner id of the controller with `systemId`; 0 when the scanner does not know it.
  ULONG ScannerId(const std::string& systemId);

  ControllerSimulator& Controller() { return *controller_; }
  IOrrin* Scanner() { return scanner_.Get(); }
  IOrrinConfig* ScannerConfig() { return scanConfig_.Get(); }
  IOrrinLookup* Lookup() { return lookup_.Get(); }
  const std::filesystem::path& FtpRoot() const { return ftpRoot_; }
  // A private scratch directory on the client's side of a file transfer.
  const std::filesystem::path& LocalDir() const { return localDir_; }
  ULONG ClientProcessId() const;

 private:
  void StartController(SimConfig config);
  ServerClient Create();

  ScopedTimeScale scale_{kTimeScale};
  ScopedTempDir workDir_{"rob-e2e"};
  std::filesystem::path ftpRoot_;
  std::filesystem::path localDir_;
  std::optional<ScopedEnv> registryEnv_;
  std::optional<ScopedEnv> ftpPortEnv_;  // the controller's FTP port, for the file transfer
  std::unique_ptr<ControllerSimulator> controller_;
  std::vector<DWORD> classCookies_;
  ComPtr<IOrrin> scanner_;
  ComPtr<IOrrinConfig> scanConfig_;
  ComPtr<IOrrinLookup> lookup_;
  ComPtr<IRobBrennicServerFactory> factory_;
  std::vector<ComPtr<IRobBrennicServer2>> servers_;    // every object made, released in TearDown
  std::vector<ComPtr<IRobBrennicServer2>> connected_;  // the objects ConnectClient connected
};

}  // namespace e2e
