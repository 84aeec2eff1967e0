#include "client/main/controller_client.h"

#include <unistd.h>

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

HRESULT ControllerClient::Open(bool connect, std::string* step) {
  const std::u16string address = Utf8ToWide(target_.address);
  *step = "reaching the server";
  HRESULT hr = RobCreateScanner(address, target_.port, &scanner_);
  if (FAILED(hr)) return hr;
  *step = "finding controller " + target_.sysid + " at " + target_.address;
  ULONG scannerId = 0;
  hr = RobFindController(scanner_.Get(), Utf8ToWide(target_.sysid), target_.timeoutMs, &scannerId);
  if (FAILED(hr)) return hr;
  *step = "getting the server object of " + target_.sysid;
  hr = RobGetServer(address, Utf8ToWide(target_.sysid), scanner_.Get(), scannerId, &server_);
  if (FAILED(hr) || !connect) return hr;
  *step = "connecting to " + target_.sysid;
  CComBSTR url(address);
  CComBSTR option(u"");
  const ULONG pid = static_cast<ULONG>(::getpid());
  const Completion done = Request([&](RobInParams* in) { return server_->Connect(in, url, option, pid); });
  // Connect registered this process with the server, successful link or not.
  connected_ = done.status != kCancelled && done.status != kTimeout;
  return done.status;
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
    if (mailbox_->TakeCompletion(userDef, deadline, !aborting, &done)) return done;
    ULONG bytes = 0, total = 0;
    if (mailbox_->TakeProgress(&bytes, &total) && onProgress) onProgress(bytes, total);
    if (Mailbox::Clock::now() >= deadline) return Completion{aborting ? kCancelled : kTimeout, {}, userDef};
    if (!aborting && mailbox_->Interrupted()) {
      if (!transfer) return Completion{kCancelled, {}, userDef};
      aborting = true;
      deadline = Mailbox::Clock::now() + kAbortGrace;
    }
  }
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
