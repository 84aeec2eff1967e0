#include "client/main/controller_client.h"

#include <unistd.h>

#include <algorithm>

#include "common/timing.h"
#include "platform/codepage.h"

namespace robcli {
namespace {

std::u16string CopyText(const VARIANT& v) {
  if (v.vt != VT_BSTR || v.bstrVal == nullptr) return {};
  return std::u16string(v.bstrVal, SysStringLen(v.bstrVal));
}

// Completes requests into the mailbox; Progress answers abort once the user asked.
class MailboxCallback final : public RobClientObject<_IRobCallback> {
 public:
  explicit MailboxCallback(Mailbox* mailbox) : mailbox_(mailbox) {}
  HRESULT Complete(RobCompleteData* data) override {
    if (data != nullptr) mailbox_->Post(Completion{data->status, CopyText(data->data), data->userDef});
    return S_OK;
  }
  HRESULT Progress(LONG* abort, ULONG done, ULONG total) override {
    const bool stop = mailbox_->Progress(done, total);
    if (abort != nullptr) *abort = stop ? 1 : 0;
    return S_OK;
  }

 private:
  Mailbox* mailbox_;
};

// How long an aborted transfer may take to say so.
constexpr auto kAbortGrace = std::chrono::seconds(10);

// The userDef of the connection-state subscription that Open waits on; no command's
// own subscriptions use it.
constexpr ULONG kLinkWaitUserDef = 0xFFFFFFFF;

}  // namespace

ControllerClient::ControllerClient(Target target, Mailbox* mailbox)
    : target_(std::move(target)),
      mailbox_(mailbox),
      callback_(ComPtr<_IRobCallback>::Attach(new MailboxCallback(mailbox))),
      callbackIid_(IID__IRobCallback) {}

ControllerClient::~ControllerClient() {
  if (connected_) {
    const ULONG pid = static_cast<ULONG>(::getpid());
    Request([&](RobInParams* in) { return server_->Disconnect(in, pid); });
  }
}

Mailbox::Clock::time_point ServerCheckRound(Mailbox::Clock::time_point deadline) {
  return std::min(deadline, Mailbox::Clock::now() + std::chrono::milliseconds(Ms(timing::kClientRecheck)));
}

std::string ReachingTheServer(HRESULT hr) {
  // The server cuts off a process it does not accept before reading anything from it.
  if (hr == RPC_E_DISCONNECTED)
    return "reaching the server, which closed the connection at once: is this user root, the server's user or in "
           "its ClientGroup?";
  const std::string why = RobActivationErrorText();
  return why.empty() ? "reaching the server" : "reaching the server: " + why;
}

HRESULT CreateScanner(const std::string& address, unsigned port, ComPtr<IUnknown>* scanner) {
  HRESULT hr = RobCreateScanner(Utf8ToWide(address), port, scanner);
  if (hr == RPC_E_DISCONNECTED) hr = RobCreateScanner(Utf8ToWide(address), port, scanner);
  return hr;
}

HRESULT ControllerClient::Open(bool connect, std::string* step) {
  HRESULT hr = Reach(step);
  if (hr == RPC_E_DISCONNECTED) hr = Reach(step);
  if (FAILED(hr) || !connect) return hr;
  *step = "connecting to " + target_.sysid;
  CComBSTR url(Utf8ToWide(target_.address));
  CComBSTR option(u"");
  const ULONG pid = static_cast<ULONG>(::getpid());
  const Completion done = Request([&](RobInParams* in) { return server_->Connect(in, url, option, pid); });
  // Connect registered this process with the server, successful link or not.
  connected_ = done.status != kCancelled && done.status != kTimeout;
  if (FAILED(done.status)) return done.status;
  *step = "waiting for the link to " + target_.sysid;
  return AwaitSession();
}

// A completed Connect means the link was opened; the session takes the link's own
// report of it a moment later, and until then it answers requests with
// ROB_E_NOT_CONNECTED. Its connection-state subscription says CONNECTED as soon as the
// session is in place (at once when it already is), so that is what is waited for.
// The scanner, the controller in it, and the controller's server object. A server that
// was already ending when this process reached it (its last client had just gone) cuts
// the connection at any of these steps; a second try starts or reaches its successor.
HRESULT ControllerClient::Reach(std::string* step) {
  scanner_.Reset();
  server_.Reset();
  HRESULT hr = CreateScanner(target_.address, target_.port, &scanner_);
  *step = ReachingTheServer(hr);
  if (FAILED(hr)) return hr;
  *step = "finding controller " + target_.sysid + " at " + target_.address;
  ULONG scannerId = 0;
  hr = RobFindController(scanner_.Get(), Utf8ToWide(target_.sysid), target_.timeoutMs, &scannerId);
  if (FAILED(hr)) return hr;
  *step = "getting the server object of " + target_.sysid;
  return RobGetServer(Utf8ToWide(target_.address), Utf8ToWide(target_.sysid), scanner_.Get(), scannerId, &server_);
}

HRESULT ControllerClient::AwaitSession() {
  ComPtr<_IRobObjectEvents> sink = EventSink();
  GUID sinkIid = IID__IRobObjectEvents;
  RobEventParams params{&sinkIid, sink.Get(), 0, 0, kLinkWaitUserDef, RobContainData::Data};
  ULONG cookie = 0;
  const ULONG pid = static_cast<ULONG>(::getpid());
  const Completion subscribed =
      Request([&](RobInParams* in) { return server_->SubscribeOnNetworkEvent(in, &params, &cookie, pid); });
  if (FAILED(subscribed.status)) return subscribed.status;
  const auto deadline = Mailbox::Clock::now() + std::chrono::milliseconds(target_.timeoutMs);
  HRESULT state = kTimeout;
  bool up = false;
  while (!up && Mailbox::Clock::now() < deadline && !mailbox_->Interrupted()) {
    std::vector<Event> events;
    std::vector<IpcMessage> none;
    mailbox_->WaitNews(ServerCheckRound(deadline), &events, &none);
    // The session's own state, asked each round, stands in for an event that is late.
    LONG running = 0;
    const HRESULT probe = server_->IsServerRunning(&running);
    if (probe == RPC_E_DISCONNECTED) return probe;
    up = SUCCEEDED(probe) && running != 0;
    for (const Event& e : events) {
      if (e.userDef != kLinkWaitUserDef) continue;
      up = up || SUCCEEDED(e.status);
      state = e.status;
    }
  }
  if (!up && mailbox_->Interrupted()) state = kCancelled;
  Request([&](RobInParams* in) { return server_->UnsubscribeOnEvent(in, cookie, 0); });
  return up ? S_OK : (FAILED(state) ? state : kTimeout);
}

Completion ControllerClient::Request(const std::function<HRESULT(RobInParams*)>& fn, bool transfer,
                                     const std::function<void(ULONG, ULONG)>& onProgress) {
  const ULONG userDef = nextUserDef_++;
  RobInParams in{&callbackIid_, callback_.Get(), RobCallType::Async, target_.timeoutMs, userDef, 0, 0};
  const HRESULT hr = fn(&in);
  if (FAILED(hr)) return Completion{hr, {}, userDef};
  // A transfer takes as long as the file does; only a request is bounded.
  auto deadline = transfer ? Mailbox::Clock::time_point::max()
                           : Mailbox::Clock::now() + std::chrono::milliseconds(target_.timeoutMs);
  bool aborting = false;
  Completion done;
  while (true) {
    if (mailbox_->TakeCompletion(userDef, ServerCheckRound(deadline), !aborting, &done)) {
      // The file transfer component ends an aborted transfer with a plain failure.
      if (aborting && FAILED(done.status)) done.status = kCancelled;
      return done;
    }
    ULONG bytes = 0, total = 0;
    if (mailbox_->TakeProgress(&bytes, &total) && onProgress) onProgress(bytes, total);
    if (Mailbox::Clock::now() >= deadline) return Completion{aborting ? kCancelled : kTimeout, {}, userDef};
    const HRESULT lost = ServerLost();
    if (FAILED(lost)) return Completion{lost, {}, userDef};
    if (!aborting && mailbox_->Interrupted()) {
      if (!transfer) return Completion{kCancelled, {}, userDef};
      aborting = true;
      deadline = Mailbox::Clock::now() + kAbortGrace;
    }
  }
}

HRESULT ControllerClient::WaitNews(Mailbox::Clock::time_point deadline, std::vector<Event>* events,
                                   std::vector<IpcMessage>* messages) {
  mailbox_->WaitNews(ServerCheckRound(deadline), events, messages);
  return ServerLost();
}

// The transport's failure when the server's connection is gone; S_OK while it is there.
HRESULT ControllerClient::ServerLost() const {
  if (!server_) return S_OK;
  LONG running = 0;
  const HRESULT hr = server_->IsServerRunning(&running);
  return hr == RPC_E_DISCONNECTED ? hr : S_OK;
}

RobInParams ControllerClient::SyncParams() {
  return RobInParams{&callbackIid_, callback_.Get(), RobCallType::Sync, target_.timeoutMs, nextUserDef_++, 0, 0};
}

std::u16string ControllerClient::Url(const std::string& path) const {
  const std::string item = path.empty() || path[0] != '/' ? "/" + path : path;
  return Utf8ToWide("/" + target_.sysid + item);
}

ComPtr<_IRobObjectEvents> ControllerClient::EventSink() {
  Mailbox* mailbox = mailbox_;
  return RobMakeEventSink([mailbox](const RobEventData& e) {
    mailbox->Post(Event{e.userDef, e.time, e.status, e.eventId, CopyText(e.data)});
  });
}

ComPtr<_IRobIPCSink> ControllerClient::IpcSink() {
  Mailbox* mailbox = mailbox_;
  return RobMakeIpcSink([mailbox](const RobIPCHeaderInternal& header, const BYTE* data, LONG size) {
    IpcMessage m{header, {}};
    if (data != nullptr && size > 0) m.body.assign(data, data + size);
    mailbox->Post(std::move(m));
  });
}

}  // namespace robcli
