// Commands to the controller: the worker's SendCmd for a client's CAS_SENDCMD, and
// InternalSendCmd, which builds the command request and hands it to the link. The
// link completes the client's callback with the controller's answer; the session only
// sends and returns. Worker thread, one request at a time; nothing here is locked.
#include <memory>
#include <new>
#include <string>

#include "common/error_text.h"
#include "common/status_codes.h"
#include "common/trace.h"
#include "platform/codepage.h"
#include "requests/command_request.h"
#include "requests/rad_buffer.h"
#include "session/RobAsyncServer.h"

namespace {

// The minimum length of a command word and of a url.
constexpr UINT kMinCmdChars = 2;

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// Whether a failed Send says that the link itself failed. Everything else goes back
// to the requester alone: what the link refused because of the request (its
// arguments, its size, a callback that is no _IRobCallback, memory for it), a result
// it passes back, and a link that is not up, which has reported that itself. A
// communication error takes the link down and up again for every client.
bool IsLinkFailure(HRESULT hr) {
  switch (hr) {
    case ROB_E_LINK_RESULT:
    case ROB_E_NOT_CONNECTED:
    case ROB_E_MESSAGE_TOO_LARGE:
    case E_INVALIDARG:
    case E_POINTER:
    case E_NOINTERFACE:
    case E_OUTOFMEMORY:
      return false;
    default:
      return FAILED(hr);
  }
}

}  // namespace

HRESULT CAsyncServer::SendCmd(RobInParams* in, BSTR cmd, BSTR url, BSTR prop, BSTR propArg, BSTR* errText) {
  const std::string ip = Utf8(IpAddress());
  if (SysStringLen(cmd) < kMinCmdChars || SysStringLen(url) < kMinCmdChars) {
    SetErrorText(errText, "%s:SendCmd invalid url or cmd, url=%s hr=0x%x f=%s, l=%d", ip.c_str(), Utf8(url).c_str(),
                 Hex(E_INVALIDARG), ROB_SOURCE_PATH, __LINE__);
    return E_INVALIDARG;
  }
  if (connectCount_.load() <= 0) {
    SetErrorText(errText, "%s:SendCmd() not connected, hr=0x%x f=%s, l=%d", ip.c_str(), Hex(ROB_E_NOT_CONNECTED),
                 ROB_SOURCE_PATH, __LINE__);
    return ROB_E_NOT_CONNECTED;
  }

  ISessionDataHandler* handler = components_.dataHandler;
  HRESULT hr = handler ? handler->AnswerCmdFromCache(in, cmd, url, prop, propArg) : S_FALSE;
  if (hr == S_FALSE) hr = InternalSendCmd(in, cmd, url, prop, propArg, errText);

  if (FAILED(hr) && (!errText || SysStringLen(*errText) == 0)) {
    SetErrorText(errText, "%s:SendCmd url=%s hr=0x%x f=%s, l=%d", ip.c_str(), Utf8(url).c_str(), Hex(hr),
                 ROB_SOURCE_PATH, __LINE__);
  }
  return hr;
}

// Only the data is held against the controller's limit, but the refusal reports the
// size the whole request would have had. A payload that the 16-bit item length cannot
// carry is refused the same way, whatever the limit.
HRESULT CAsyncServer::InternalSendCmd(RobInParams* in, BSTR cmd, BSTR url, BSTR prop, BSTR data, BSTR* errText) {
  const std::string ip = Utf8(IpAddress());
  if (!cmd) {
    SetErrorText(errText, "%s:InternalSendCmd() no cmd hr=0x%x f=%s, l=%d", ip.c_str(), Hex(E_INVALIDARG),
                 ROB_SOURCE_PATH, __LINE__);
    return E_INVALIDARG;
  }

  const CommandRequest request(cmd, url, prop, data);
  if (request.DataLength() > DataLimit() || request.PayloadLength() > kRadMaxPayload) {
    SetErrorText(errText, "%s:InternalSendCmd() msgsizetolarge=%d hr=0x%x f=%s, l=%d", ip.c_str(),
                 static_cast<int>(request.Size()), Hex(ROB_E_MESSAGE_TOO_LARGE), ROB_SOURCE_PATH, __LINE__);
    return ROB_E_MESSAGE_TOO_LARGE;
  }

  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[request.Size()]);
  if (!buffer) {
    SetErrorText(errText, "%s:InternalSendCmd() error alloc hr=0x%x f=%s, l=%d", ip.c_str(), Hex(E_OUTOFMEMORY),
                 ROB_SOURCE_PATH, __LINE__);
    return E_OUTOFMEMORY;
  }
  request.Write(buffer.get(), in ? in->cid : 0);
  if (!celox_ram2net(buffer.get(), request.Size())) {
    SetErrorText(errText, "%s:InternalSendCmd() RAM2Net hr=0x%x f=%s, l=%d", ip.c_str(), Hex(E_FAIL),
                 ROB_SOURCE_PATH, __LINE__);
    return E_FAIL;
  }

  // The link has copied what it keeps by the time Send returns.
  const HRESULT hr = SendToAshlink(static_cast<ULONG>(request.Size()), buffer.get(), request.Service(), in);
  if (FAILED(hr)) {
    SetErrorText(errText, "%s:InternalSendCmd() SendToAshlink hr=0x%x f=%s, l=%d", ip.c_str(), Hex(hr),
                 ROB_SOURCE_PATH, __LINE__);
  }
  return hr;
}

HRESULT CAsyncServer::SendToAshlink(ULONG size, BYTE* buffer, ULONG service, RobInParams* in) {
  if (!components_.link) return ROB_E_NOT_CONNECTED;
  HRESULT hr;
  try {
    hr = components_.link->Send(size, buffer, service, in);
  } catch (...) {
    TraceError("CAsyncServer::SendToAshlink exception");
    hr = E_FAIL;
  }
  if (IsLinkFailure(hr) && FAILED(InsertAlways(NewSessionMessage(CAS_COMMUNICATION_ERROR))))
    TraceError("CAsyncServer::SendToAshlink InsertMsg hr=0x%x", Hex(hr));
  return hr;
}
