// Handlers of the controller requests, files, IPC and credentials that are not
// available in this build: each reports E_NOTIMPL, with an error text where the
// caller hands one in, so that the worker completes the client with that failure.
#include "common/error_text.h"
#include "common/trace.h"
#include "platform/codepage.h"
#include "session/RobAsyncServer.h"

namespace {

HRESULT NotAvailable(const CAsyncServer& session, BSTR* errText, const char* name, int line) {
  SetErrorText(errText, "%s:%s not available hr=0x%x f=%s, l=%d", Utf8(session.IpAddress()).c_str(), name,
               static_cast<unsigned>(E_NOTIMPL), ROB_SOURCE_PATH, line);
  return E_NOTIMPL;
}

}  // namespace

HRESULT CAsyncServer::SubscribeOnEvent(RobInParams*, RobEventParams*, BSTR, BSTR, BSTR, DWORD, DWORD,
                                       BSTR* errText) {
  return NotAvailable(*this, errText, "SubscribeOnEvent", __LINE__);
}

HRESULT CAsyncServer::Unsubscribe(RobInParams*, DWORD, bool, BSTR* errText) {
  return NotAvailable(*this, errText, "Unsubscribe", __LINE__);
}

HRESULT CAsyncServer::FileOperation(CommandMessage*, BSTR* errText) {
  return NotAvailable(*this, errText, "FileOperation", __LINE__);
}

HRESULT CAsyncServer::SendIPCCommand(RobInParams*, RobEventParams*, BSTR, BSTR, BSTR, BSTR* errText, DWORD) {
  return NotAvailable(*this, errText, "SendIPCCommand", __LINE__);
}

HRESULT CAsyncServer::SendIPCMessage(RobInParams*, RobIPCHeaderInternal*, BYTE*, DWORD, BSTR* errText) {
  return NotAvailable(*this, errText, "SendIPCMessage", __LINE__);
}

HRESULT CAsyncServer::DiscByProxy(DWORD) { return NotAvailable(*this, nullptr, "DiscByProxy", __LINE__); }

HRESULT CAsyncServer::GetFtpUserAndPassword(RobInParams*, HANDLE, BSTR* errText) {
  return NotAvailable(*this, errText, "GetFtpUserAndPassword", __LINE__);
}

HRESULT CAsyncServer::GetAndSetFtpUserNameAndPassword() {
  return NotAvailable(*this, nullptr, "GetAndSetFtpUserNameAndPassword", __LINE__);
}

HRESULT CAsyncServer::TransformEnvironmentVarInFilePath(BSTR, BSTR*) {
  return NotAvailable(*this, nullptr, "TransformEnvironmentVarInFilePath", __LINE__);
}
