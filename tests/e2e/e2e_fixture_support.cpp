/*
 * Builds the shared end-to-end fixture and its call helpers. SetUp starts a simulated controller,
 * registers the server classes, makes the scanner, lookup and factory, and waits until the scanner
 * reports the controller. TearDown undoes this in reverse and then checks that the process-wide
 * tables are empty. A client is made through the factory with its connection-state sink subscribed
 * before any connect; ConnectClient then waits for CONNECTED and for the link-up's own requests.
 * Every call helper makes its own FakeCallback and turns the first completion or event into an
 * Answer. servers_ and connected_ keep every object made, so TearDown can disconnect and release
 * them before the class objects are revoked.
 */
#include "e2e_fixture.h"

#include <unistd.h>

#include <cstdio>

#include "common/module_lock.h"
#include "common/process_lock.h"
#include "common/status_codes.h"
#include "host/server_classes.h"
#include "idl/rob_guids.h"
#include "platform/apartment.h"
#include "platform/class_table.h"
#include "platform/codepage.h"
#include "platform/tick.h"
#include "server/client_process_monitor.h"
#include "server/object_table.h"

namespace e2e {
namespace {

// The controller segment every client url starts with.
constexpr char16_t kControllerSegment[] = u"/ctrl";

// The requests a session makes of its own at every link-up into a session.
constexpr int kLinkUpRequests = 2;

std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t unit : text) out.push_back(static_cast<char>(unit));  // the test urls are ASCII
  return out;
}

// The url is split by Key, so the item's url and property are exactly what a client's url maps to
// on the simulator.
SimItem Item(const char16_t* url, std::string value) {
  SimItem item;
  const ItemKey key = Key(url);
  item.url = key.url;
  item.property = key.property;
  item.value = std::move(value);
  return item;
}

Answer FromVariant(LONG status, const VariantRecord& data) {
  Answer answer;
  answer.came = true;
  answer.status = status;
  answer.vt = data.vt;
  answer.text = data.text;
  while (!answer.text.empty() && answer.text.back() == u'\0') answer.text.pop_back();
  answer.bytes = data.bytes;
  return answer;
}

}  // namespace

ItemKey Key(const char16_t* url, const char16_t* property) {
  std::u16string_view rest(url);
  // The url must begin with the controller segment, whose length is cut off as is; for example,
  // u"/ctrl/IO/DO1" gives the key url "/IO/DO1" with property "Value".
  rest.remove_prefix(std::u16string_view(kControllerSegment).size());
  return ItemKey{Narrow(rest), Narrow(property), ""};
}

SimConfig DefaultController(const std::string& ftpRoot) {
  SimConfig config;
  config.address = "127.0.0.1";
  config.systemId = kSystemId;
  config.controllerName = kControllerName;

  SimItem blob = Item(kBlobUrl, std::string(kBlobBytes, sizeof kBlobBytes));
  SimItem do1 = Item(kDo1Url, "0");
  SimItem do2 = Item(kDo2Url, "0");
  do1.eventId = do2.eventId = 100;
  SimItem pulse = Item(kPulseUrl, "OFF");
  pulse.noData = true;
  SimItem counter = Item(kCounterUrl, "0");
  counter.timerMs = 50;
  config.items = {Item(kSpeedUrl, "100"), blob, do1, do2, pulse, counter,
                  EnvironmentItem("HOME", "/hd0a"), EnvironmentItem("TEMP", "/hd0a/temp")};
  config.ftpRoot = ftpRoot;
  return config;
}

Answer FromCompletion(const CompletionRecord& record) { return FromVariant(record.status, record.data); }
Answer FromEvent(const SinkEventRecord& record) { return FromVariant(record.status, record.data); }

std::string Describe(const Answer& answer) {
  if (!answer.came) return "(nothing came)";
  // Sixteen bytes hold "0x", eight hex digits and the terminator. The cast to unsigned prints a
  // negative status as its bit pattern, so E_FAIL shows as 0x80004005.
  char status[16];
  std::snprintf(status, sizeof status, "0x%08x", static_cast<unsigned>(answer.status));
  return std::string(status) + " vt=" + std::to_string(answer.vt) + " \"" + Narrow(answer.text) + "\"";
}

RobInParams InParams(IUnknown* callback, ULONG timeOut) {
  // The IID is static so that the pointer stored in the returned RobInParams stays valid after
  // this returns; a local would leave it pointing at a dead stack slot.
  static GUID callbackIid = IID__IRobCallback;
  return RobInParams{&callbackIid, callback, RobCallType::Async, timeOut, 0, 0, 0};
}

RobEventParams EventParams(IUnknown* sink, RobContainData containData, ULONG userDef) {
  // Static for the same reason: RobEventParams keeps only a pointer to the IID.
  static GUID sinkIid = IID__IRobObjectEvents;
  return RobEventParams{&sinkIid, sink, 0, 100, userDef, containData};
}

std::vector<std::u16string> ServerClient::States() const {
  std::vector<std::u16string> texts;
  for (const SinkEventRecord& event : state->Events()) texts.push_back(FromEvent(event).text);
  return texts;
}

std::vector<std::u16string> StatesSince(const ServerClient& client, size_t from) {
  std::vector<std::u16string> all = client.States();
  if (from >= all.size()) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

size_t WaitStateAfter(const ServerClient& client, size_t from, const std::u16string& text, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  for (size_t next = from + 1;; ++next) {
    const DWORD spent = GetTickCount() - start;
    // The timeout covers the whole search. Each wait is given only what is left of timeoutMs, and
    // 0 means no match came in time.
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
      // A text outside the three known ones is reported rather than ignored, so every test that
      // calls this notices an unexpected state.
      ADD_FAILURE() << "a state the design does not have: " << Describe(state);
    }
  }
}

ComPtr<FakeCallback> StartCmd(IRobBrennicServer2* server, const std::u16string& cmd, const std::u16string& url,
                              BSTR data, ULONG timeOut) {
  auto callback = MakeComObject<FakeCallback>();
  RobInParams in = InParams(callback->Unknown(), timeOut);
  CComBSTR cmdText(cmd), urlText(url), property(kValue);
  // Only the call's own result is checked here. The caller waits on the returned callback, so
  // several commands can be started before any completes.
  EXPECT_EQ(server->SendCmd(&in, cmdText, urlText, property, data), S_OK);
  return callback;
}

Answer AwaitCompletion(const FakeCallback* callback, HRESULT hr) {
  // A refused call becomes an answer marked as come, carrying that status. Callers then test one
  // Answer for both a refusal and a failed completion, and no completion is waited for.
  if (FAILED(hr)) return Answer{true, hr, VT_EMPTY, {}, {}};
  // When nothing arrives within kWaitMs, the result is a default Answer with came false.
  if (!callback->WaitCompletions(1, kWaitMs)) return Answer{};
  return FromCompletion(callback->Completions().at(0));
}

Answer Call(const std::function<HRESULT(RobInParams*)>& call) {
  auto callback = MakeComObject<FakeCallback>();
  RobInParams in = InParams(callback->Unknown());
  // The callback stays held until AwaitCompletion returns, so it outlives the call it was given
  // to.
  return AwaitCompletion(callback.Get(), call(&in));
}

std::string Report(ULONG id, LONG kind, int known) {
  return std::to_string(id) + ";" + std::to_string(kind) + ";" + std::to_string(known) + ";";
}

ScannerReports::ScannerReports(IOrrin* scanner) : sink_(MakeComObject<FakeEventSink>()) {
  // The QueryInterface result is not checked here: a failed one leaves subscribe_ null and
  // subscribed_ at E_FAIL, which Subscribed() then reports.
  scanner->QueryInterface(IID_IOrrinSubscribe, reinterpret_cast<void**>(subscribe_.ReleaseAndGetAddressOf()));
  RobEventParams params = EventParams(sink_->Unknown(), RobContainData::Data);
  if (subscribe_) subscribed_ = subscribe_->Subscribe(&params, &cookie_);
}

ScannerReports::~ScannerReports() {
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

ULONG ScannerReports::WaitFound(size_t from, IOrrinLookup* lookup, const std::string& systemId) const {
  for (size_t next = from + 1;; ++next) {
    if (!sink_->WaitEvents(static_cast<int>(next), kWaitMs)) return 0;
    unsigned id = 0;
    int kind = 0;
    const std::string text = WideToUtf8(FromEvent(sink_->Events().at(next - 1)).text);
    // A report that does not parse as two numbers, or is not of the found kind, is skipped rather
    // than failing the wait.
    if (std::sscanf(text.c_str(), "%u;%d;", &id, &kind) != 2 || kind != kOrrinControllerFound) continue;
    CComBSTR sysid;
    // The id is matched by asking the lookup for its system id. A found report for another
    // controller, or one the lookup cannot answer, is passed over and the next report is awaited.
    if (SUCCEEDED(lookup->GetSystemID(id, &sysid)) && sysid.View() == Utf8ToWide(systemId)) return id;
  }
}

void EndToEndTest::SetUp() {
  // A fatal assert here ends SetUp; gtest then skips the test body but still runs TearDown.
  ASSERT_FALSE(workDir_.Path().empty());
  ftpRoot_ = workDir_.Path() / "controller";
  localDir_ = workDir_.Path() / "client";
  std::filesystem::create_directories(ftpRoot_);
  std::filesystem::create_directories(localDir_);
  std::filesystem::create_directories(workDir_.Path() / "registry");
  // The registry is redirected into the test's own directory and stays so until registryEnv_ is
  // reset at the end of TearDown.
  registryEnv_.emplace("ROBBRENNIC_REGISTRY", (workDir_.Path() / "registry").string());

  // The controller starts first, so its address and port exist when the scanner is told of them
  // below.
  ASSERT_NO_FATAL_FAILURE(StartController(DefaultController(ftpRoot_.string())));

  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  RegisterServerClassObjects(&classCookies_);
  ASSERT_EQ(CoCreateInstance(CLSID_Orrin, nullptr, CLSCTX_INPROC_SERVER, IID_IOrrin,
                             reinterpret_cast<void**>(scanner_.ReleaseAndGetAddressOf())),
            S_OK);
  ASSERT_EQ(scanner_.As(IID_IOrrinConfig, &scanConfig_), S_OK);
  ASSERT_EQ(scanner_.As(IID_IOrrinLookup, &lookup_), S_OK);
  ASSERT_EQ(CoGetClassObject(CLSID_RobBrennicServer, CLSCTX_ALL, nullptr, IID_IRobBrennicServerFactory,
                             reinterpret_cast<void**>(factory_.ReleaseAndGetAddressOf())),
            S_OK);
  // The reports are subscribed before the address is added, so a found report sent right after
  // AddAddress cannot be missed.
  ScannerReports reports(scanner_.Get());
  ASSERT_EQ(reports.Subscribed(), S_OK);
  CComBSTR address(Utf8ToWide(controller_->Address()));
  ASSERT_EQ(scanConfig_->AddAddress(address, controller_->Port()), S_OK);
  ASSERT_NE(reports.WaitFound(0, lookup_.Get(), kSystemId), 0u) << "the scanner did not find the controller";
}

void EndToEndTest::TearDown() {
  // The order matters. Clients are disconnected while the controller still answers. References are
  // dropped before the class objects are revoked and COM is uninitialized, and the controller
  // stops last.
  for (ComPtr<IRobBrennicServer2>& server : connected_) Disconnect(server.Get());
  connected_.clear();
  servers_.clear();
  factory_.Reset();
  lookup_.Reset();
  scanConfig_.Reset();
  scanner_.Reset();
  RevokeServerClassObjects(&classCookies_);
  CoUninitialize();
  controller_.reset();
  {
    // The tables are read under the process lock, so no other thread changes them during the
    // check.
    CriticalSectionLock hold(ProcessLock());
    EXPECT_EQ(ObjectTable::Instance().Size(), 0u);
    EXPECT_EQ(CMonitorInterfaceAndProcessId::Instance().Size(), 0u);
    EXPECT_EQ(ModuleLockCount(), 0);
  }
  ftpPortEnv_.reset();
  registryEnv_.reset();
}

void EndToEndTest::StartController(SimConfig config) {
  controller_ = std::make_unique<ControllerSimulator>();
  std::string error;
  ASSERT_EQ(controller_->Start(config, &error), S_OK) << error;
  // The previous FTP port variable is dropped first, and a controller with FTP port 0 leaves it
  // unset.
  ftpPortEnv_.reset();
  if (controller_->FtpPort() != 0) ftpPortEnv_.emplace("ROBBRENNIC_FTP_PORT", std::to_string(controller_->FtpPort()));
}

void EndToEndTest::RestartController(SimConfig config) {
  // An empty ftpRoot means the default controller's root, so files put there earlier are still
  // served.
  if (config.ftpRoot.empty()) config.ftpRoot = ftpRoot_.string();
  // The scanner knows the system id at the old port already: only its report of the
  // controller at the new one says that it has followed.
  ScannerReports reports(scanner_.Get());
  ASSERT_EQ(reports.Subscribed(), S_OK);
  const CComBSTR oldAddress(Utf8ToWide(controller_->Address()));
  const USHORT oldPort = controller_->Port();
  // The old controller is stopped and its address removed before the new one starts. After that,
  // only the new port can produce a found report for this system id.
  controller_.reset();
  ASSERT_EQ(scanConfig_->RemoveAddress(oldAddress, oldPort), S_OK);
  ASSERT_NO_FATAL_FAILURE(StartController(std::move(config)));
  CComBSTR address(Utf8ToWide(controller_->Address()));
  ASSERT_EQ(scanConfig_->AddAddress(address, controller_->Port()), S_OK);
  ASSERT_NE(reports.WaitFound(0, lookup_.Get(), controller_->SystemId()), 0u)
      << "the scanner did not find the restarted controller";
}

ULONG EndToEndTest::ClientProcessId() const { return static_cast<ULONG>(getpid()); }

ULONG EndToEndTest::ScannerId(const std::string& systemId) {
  CComBSTR sysid(Utf8ToWide(systemId));
  ULONG id = 0;
  return SUCCEEDED(lookup_->GetIdFromSystemID(sysid, &id)) ? id : 0;
}

ServerClient EndToEndTest::Create() {
  ServerClient client;
  // A scanner id of 0 only records a failure; the factory is still called with it.
  const ULONG scannerId = ScannerId(controller_->SystemId());
  EXPECT_NE(scannerId, 0u);
  CComBSTR address(Utf8ToWide(controller_->Address()));
  CComBSTR sysid(Utf8ToWide(controller_->SystemId()));
  EXPECT_EQ(factory_->CreateRobBrennicServer(address, sysid, 0, scannerId, scanner_.Get(), IID_IRobBrennicServer2,
                                             reinterpret_cast<void**>(client.server.ReleaseAndGetAddressOf())),
            S_OK);
  // A failed create returns a client with no server and no state sink, so callers check
  // client.server before anything else.
  if (!client.server) return client;
  servers_.push_back(client.server);

  client.state = MakeComObject<FakeEventSink>();
  auto callback = MakeComObject<FakeCallback>();
  RobInParams in = InParams(callback->Unknown());
  RobEventParams ev = EventParams(client.state->Unknown(), RobContainData::Data);
  ev.pollTime = 1000;
  // The watch is subscribed, and its completion awaited, before any connect. Its first event is
  // therefore the state at subscription time.
  EXPECT_EQ(client.server->SubscribeOnNetworkEvent(&in, &ev, &client.stateCookie, ClientProcessId()), S_OK);
  EXPECT_TRUE(callback->WaitCompletions(1, kWaitMs));
  return client;
}

ServerClient EndToEndTest::MakeClient() { return Create(); }

ServerClient EndToEndTest::ConnectClient() {
  ServerClient client = Create();
  if (!client.server) return client;
  // The count is taken before Connect, so the link-up's own requests can be told apart from
  // earlier ones.
  const int requestsBefore = controller_->Stats().requests;
  auto callback = MakeComObject<FakeCallback>();
  RobInParams in = InParams(callback->Unknown());
  CComBSTR address(Utf8ToWide(controller_->Address()));
  CComBSTR option(u"");
  EXPECT_EQ(client.server->Connect(&in, address, option, ClientProcessId()), S_OK);
  // The object is recorded before the completion is awaited, so TearDown disconnects it even when
  // the wait fails.
  connected_.push_back(client.server);
  EXPECT_TRUE(callback->WaitCompletions(1, kWaitMs)) << "connect did not complete";
  // The status is checked only when a completion came; a timeout was already reported by the line
  // above.
  if (callback->Calls().Count(CallbackOp::Complete) > 0) {
    const Answer answer = FromCompletion(callback->Completions().at(0));
    EXPECT_EQ(answer.status, S_OK) << Describe(answer);
  }
  // The watch hears the state at subscription time first, then CONNECTED.
  EXPECT_TRUE(client.state->WaitEvents(1, kWaitMs));
  const DWORD start = GetTickCount();
  // Each round waits for one more state until the latest is CONNECTED or kWaitMs has passed
  // overall. For example, NOTCONNECTED then CONNECTED leaves the loop after one round.
  while (client.States().back() != u"CONNECTED" && GetTickCount() - start < kWaitMs) {
    client.state->WaitEvents(static_cast<int>(client.States().size()) + 1, kWaitMs - (GetTickCount() - start));
  }
  EXPECT_EQ(client.States().back(), u"CONNECTED");
  // A link this connect brought up carries two requests of the session's own: the
  // controller's FTP credentials, and the clearing of whatever subscriptions the
  // controller still holds for it, which leaves after CONNECTED. Tests that count the
  // controller's requests start once both were made.
  if (client.States().front() != u"CONNECTED" && client.States().back() == u"CONNECTED") {
    EXPECT_TRUE(controller_->WaitStats(
        [&](const SimStats& s) { return s.requests >= requestsBefore + kLinkUpRequests; }, kWaitMs))
        << "the link-up's own requests did not come";
  }
  return client;
}

Answer EndToEndTest::SendCmd(IRobBrennicServer2* server, const std::u16string& cmd, const std::u16string& url,
                             const std::u16string& property, const std::u16string& arg, ULONG timeOut) {
  auto callback = MakeComObject<FakeCallback>();
  RobInParams in = InParams(callback->Unknown(), timeOut);
  // The CComBSTRs live until SendCmd has returned.
  CComBSTR cmdText(cmd), urlText(url), propertyText(property), argText(arg);
  return AwaitCompletion(callback.Get(), server->SendCmd(&in, cmdText, urlText, propertyText, argText));
}

Answer EndToEndTest::Subscribe(IRobBrennicServer2* server, FakeEventSink* sink, const std::u16string& url,
                               RobContainData containData, ULONG* cookie, const std::u16string& property,
                               ULONG filter) {
  auto callback = MakeComObject<FakeCallback>();
  RobInParams in = InParams(callback->Unknown());
  RobEventParams ev = EventParams(sink->Unknown(), containData);
  CComBSTR urlText(url), propertyText(property), argText(u"");
  return AwaitCompletion(callback.Get(), server->SubscribeOnEventUsingFilter(&in, &ev, urlText, propertyText, argText,
                                                                            filter, cookie, ClientProcessId()));
}

Answer EndToEndTest::Unsubscribe(IRobBrennicServer2* server, ULONG cookie) {
  // The lambda captures by reference, which holds because Call runs it before returning.
  return Call([&](RobInParams* in) { return server->UnsubscribeOnEvent(in, cookie, ClientProcessId()); });
}

Answer EndToEndTest::Disconnect(IRobBrennicServer2* server) {
  return Call([&](RobInParams* in) { return server->Disconnect(in, ClientProcessId()); });
}

Answer EndToEndTest::WaitEvent(const FakeEventSink* sink, size_t n, DWORD timeoutMs) {
  // n is 1-based, so event n sits at index n-1; a timeout gives an Answer with came false.
  if (!sink->WaitEvents(static_cast<int>(n), timeoutMs)) return Answer{};
  return FromEvent(sink->Events().at(n - 1));
}

}  // namespace e2e
