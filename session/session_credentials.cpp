// The controller's FTP credentials: fetched at every link-up (CAS_LINK_UP, before the
// state machine sees eLinkUp), kept in the session together with the controller's
// limits that come in the same reply, handed to Ferrow, and given to clients that ask
// (CAS_FTP_USERANDPWD). Worker thread; the strings are stored under the identity lock
// because client threads copy them (the waiting calls of the server object).
//
// No trace line here carries the password.
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/ip_networks.h"
#include "common/timing.h"
#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "platform/codepage.h"
#include "platform/event.h"
#include "requests/credentials_request.h"
#include "session/RobAsyncServer.h"
#include "session/ftp_credentials_callback.h"

namespace {

// The text that CAS_FTP_USERANDPWD completes its client with is made in a buffer of
// this many characters, its terminating zero included; credentials that do not fit
// are refused rather than cut.
constexpr size_t kUserAndPasswordTextChars = 256;

// Ferrow's SetHostAndUser, guarded: Ferrow is an outside component.
HRESULT SetHostAndUser(IFerrow* ferrow, BSTR host, BSTR user, BSTR password) {
  if (!ferrow) return E_POINTER;
  try {
    return ferrow->SetHostAndUser(0, host, user, password);
  } catch (...) {
    TraceError("CAsyncServer::GetAndSetFtpUserNameAndPassword() Ferrow threw exception");
    return E_FAIL;
  }
}

// "-user <user> -pwd <password>"; nullopt when it does not fit its buffer.
std::optional<std::u16string> UserAndPasswordText(std::u16string_view user, std::u16string_view password) {
  std::u16string text = u"-user ";
  text += user;
  text += u" -pwd ";
  text += password;
  if (text.size() >= kUserAndPasswordTextChars) return std::nullopt;
  return text;
}

}  // namespace

FtpDefaults CAsyncServer::DefaultFtpCredentialsFor(const CComBSTR& ip) const {
  std::string bad;
  const IpNetworks networks = IpNetworks::Parse(ftpDefaults_.networks, &bad);
  if (!bad.empty()) TraceError("CAsyncServer FtpDefaultNetworks: \"%s\" is no network; no controller gets the default FTP credentials",
               bad.c_str());
  if (networks.Contains(ip.View())) return ftpDefaults_;
  if (TraceOn(kTraceSession))
    Trace("CAsyncServer %s is on none of the FtpDefaultNetworks: no default FTP credentials for it\n",
          Utf8(ip.Get()).c_str());
  return FtpDefaults{u"", u"", ftpDefaults_.networks};
}

HRESULT CAsyncServer::GetAndSetFtpUserNameAndPassword() {
  const CComBSTR ip = IpAddress();
  const FtpDefaults defaults = DefaultFtpCredentialsFor(ip);
  auto* made = new (std::nothrow) CGetFtpUserNameAndPwdCb(defaults.user, defaults.password);
  if (!made) return E_OUTOFMEMORY;
  const ComPtr<CGetFtpUserNameAndPwdCb> callback(made);

  // The link completes the callback whether it answers before or after Send returns;
  // the worker waits on the callback either way.
  GUID callbackIid = IID__IRobCallback;
  RobInParams in{&callbackIid, static_cast<_IRobCallback*>(made), RobCallType::Async,
                 Ms(timing::kControllerAnswer), TraceAddress(this), 0, kCredentialsCid};
  CComBSTR cmd(kCredentialsCommand);
  CComBSTR url(CredentialsUrl(ip.View()));
  CComBSTR prop(kCredentialsProperty);
  const HRESULT sent = InternalSendCmd(&in, cmd, url, prop, nullptr, nullptr);
  if (FAILED(sent)) return sent;

  const std::optional<FtpCredentialsReply> reply = callback->WaitForReply(Ms(timing::kControllerAnswer));
  if (!reply) return sent;  // no answer in time, or a failed one: the session keeps what it had
  StoreCredentials(*reply);
  CComBSTR user(reply->user);
  CComBSTR password(reply->password);
  const HRESULT hr = SetHostAndUser(components_.ferrow.Get(), ip, user, password);
  if (FAILED(hr))
    Trace("CAsyncServer::GetAndSetFtpUserNameAndPassword() Couldn't call SetHostAndUser Ferrow 0x%x",
          TraceAddress(this));
  return hr;
}

void CAsyncServer::StoreCredentials(const FtpCredentialsReply& reply) {
  CComBSTR user(reply.user);
  CComBSTR password(reply.password);
  {
    CriticalSectionLock hold(identityLock_);
    ftpUser_ = std::move(user);
    ftpPassword_ = std::move(password);
  }
  SetMaxMessageSize(reply.maxMessageSize);
  controllerOptions_.store(reply.optionWord);
  secondLimit_.store(reply.secondLimit);
}

// The values are those of the last link-up; nothing is fetched here. The client's
// completion event is set in every case, after the completion and the answer.
HRESULT CAsyncServer::GetFtpUserAndPassword(CommandMessage* msg) {
  RobInParams* in = &msg->inParams;
  const CComBSTR user = FtpUser();
  const CComBSTR password = FtpPassword();
  HRESULT hr = S_OK;
  if (in->pCallback) {
    const std::optional<std::u16string> text = UserAndPasswordText(user.View(), password.View());
    hr = text && user.Length() > 1 ? S_OK : E_FAIL;
    CComBSTR answer(text ? std::u16string_view(*text) : std::u16string_view());
    CompleteWithString(in, hr, answer);
  }
  if (msg->answer) {
    msg->answer->user = user;
    msg->answer->password = password;
  }
  if (msg->event) SetEvent(msg->event);
  return hr;
}
