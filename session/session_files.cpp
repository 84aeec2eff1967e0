// File operations: the worker turns a client's file command into one Ferrow call.
// The controller-side path is transformed first (environment variables), the request
// is marked with 2747 in RobInParams::reserved, and Ferrow completes the client's
// callback itself; the session relies on the call's HRESULT only. The PC file of a
// copy that a client in another process passed as a descriptor goes to Ferrow's
// IFerrowLocalFile with it, its path only as its name. Only a failed
// download fills the error text (so only it reaches the client with a text); the
// other failures are traced. Worker thread.
#include <functional>

#include "common/error_text.h"
#include "common/trace.h"
#include "platform/codepage.h"
#include "session/RobAsyncServer.h"

namespace {

// Written into RobInParams::reserved before every Ferrow file operation.
constexpr ULONG kFileOperationMarker = 2747;

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// One file command as Ferrow gets it. `controllerPath` is the transformed
// controller-side path: the source of an upload, the destination of a download, the
// path of the others.
struct FileRequest {
  IFerrow* ferrow;
  IFerrow2* ferrow2;  // null when the controller does not take the second interface
  RobInParams* in;
  BSTR text1;
  BSTR text2;
  BSTR controllerPath;
  bool recursive;
  BSTR* errText;
  int localFile;  // the PC file of a copy as a descriptor; -1: its path names it
};

// A call into Ferrow, guarded: Ferrow is an outside component.
HRESULT CallFerrow(IFerrow* ferrow, const std::function<HRESULT()>& call) {
  if (!ferrow) return E_POINTER;
  try {
    return call();
  } catch (...) {
    TraceError("CAsyncServer: Ferrow threw exception");
    return E_FAIL;
  }
}

// Ferrow's copies with a descriptor for the PC file; E_NOINTERFACE when it has none.
HRESULT WithLocalFile(IFerrow* ferrow, const std::function<HRESULT(IFerrowLocalFile*)>& call) {
  ComPtr<IFerrowLocalFile> local;
  const HRESULT hr =
      ferrow->QueryInterface(IID_IFerrowLocalFile, reinterpret_cast<void**>(local.ReleaseAndGetAddressOf()));
  return FAILED(hr) ? hr : call(local.Get());
}

// Controller file text1 to PC file text2.
HRESULT Upload(const FileRequest& r) {
  const HRESULT hr = CallFerrow(r.ferrow, [&] {
    if (r.localFile >= 0) {
      return WithLocalFile(r.ferrow, [&](IFerrowLocalFile* local) {
        return local->GetFileToDescriptor(r.in, r.controllerPath, r.localFile, r.text2, r.ferrow2 ? 1 : 0);
      });
    }
    return r.ferrow2 ? r.ferrow2->GetFileEx(r.in, r.controllerPath, r.text2)
                     : r.ferrow->GetFile(r.in, r.controllerPath, r.text2);
  });
  if (FAILED(hr))
    TraceError("Error GetFile s=%s d=%s hr=0x%x f=%s, l=%d", Utf8(r.text1).c_str(), Utf8(r.text2).c_str(), Hex(hr),
               ROB_SOURCE_PATH, __LINE__);
  return hr;
}

// PC file text1 to controller file text2.
HRESULT Download(const FileRequest& r) {
  const HRESULT hr = CallFerrow(r.ferrow, [&] {
    if (r.localFile >= 0) {
      return WithLocalFile(r.ferrow, [&](IFerrowLocalFile* local) {
        return local->PutFileFromDescriptor(r.in, r.localFile, r.text1, r.controllerPath);
      });
    }
    return r.ferrow->PutFile(r.in, r.text1, r.controllerPath);
  });
  if (FAILED(hr))
    SetErrorText(r.errText, "Error PutFile s=%s d=%s hr=0x%x f=%s, l=%d", Utf8(r.text1).c_str(),
                 Utf8(r.text2).c_str(), Hex(hr), ROB_SOURCE_PATH, __LINE__);
  return hr;
}

HRESULT Delete(const FileRequest& r) {
  const HRESULT hr = CallFerrow(r.ferrow, [&] { return r.ferrow->DeleteFile(r.in, r.controllerPath); });
  if (FAILED(hr))
    TraceError("Error DeleteFile %s hr=0x%x f=%s, l=%d", Utf8(r.text1).c_str(), Hex(hr), ROB_SOURCE_PATH, __LINE__);
  return hr;
}

HRESULT CreateDir(const FileRequest& r) {
  const HRESULT hr = CallFerrow(r.ferrow, [&] { return r.ferrow->CreateDirectory(r.in, r.controllerPath); });
  if (FAILED(hr))
    TraceError("Error CreateDirectory %s hr=0x%x f=%s, l=%d", Utf8(r.text1).c_str(), Hex(hr), ROB_SOURCE_PATH,
               __LINE__);
  return hr;
}

HRESULT RemoveDir(const FileRequest& r) {
  const HRESULT hr = CallFerrow(r.ferrow, [&] {
    return r.recursive ? r.ferrow->RemoveDirectoryRecursive(r.in, r.controllerPath)
                       : r.ferrow->RemoveDirectory(r.in, r.controllerPath);
  });
  if (FAILED(hr))
    TraceError("Error RemoveDirectory %s hr=0x%x f=%s, l=%d", Utf8(r.controllerPath).c_str(), Hex(hr),
               ROB_SOURCE_PATH, __LINE__);
  return hr;
}

HRESULT NoOperation(const FileRequest& r) {
  const HRESULT hr = CallFerrow(r.ferrow, [&] { return r.ferrow->NoOperation(r.in); });
  if (FAILED(hr)) TraceError("Error NoOperation hr=0x%x f=%s, l=%d", Hex(hr), ROB_SOURCE_PATH, __LINE__);
  return hr;
}

// How many paths a command needs (0, 1, or 2 for the copies).
int PathsOf(DWORD code) {
  if (code == CAS_NOFILEOP) return 0;
  return code == CAS_UPLOADFILE || code == CAS_DOWLOADFILE ? 2 : 1;
}

}  // namespace

HRESULT CAsyncServer::FileOperation(CommandMessage* msg, BSTR* errText) {
  const int paths = PathsOf(msg->code);
  if ((paths >= 1 && SysStringLen(msg->text1) == 0) || (paths == 2 && SysStringLen(msg->text2) == 0))
    return E_INVALIDARG;

  CComBSTR controllerPath;
  if (paths > 0) controllerPath = ControllerPath(msg->code == CAS_DOWLOADFILE ? msg->text2 : msg->text1);
  msg->inParams.reserved = kFileOperationMarker;
  const FileRequest request{components_.ferrow.Get(), components_.ferrow2.Get(), &msg->inParams, msg->text1,
                            msg->text2, controllerPath, msg->valueB != 0, errText, msg->localFile.Get()};
  switch (msg->code) {
    case CAS_UPLOADFILE:
      return Upload(request);
    case CAS_DOWLOADFILE:
      return Download(request);
    case CAS_DELETEFILE:
      return Delete(request);
    case CAS_CREATEDIR:
      return CreateDir(request);
    case CAS_REMOVEDIR:
      return RemoveDir(request);
    default:
      return NoOperation(request);
  }
}

CComBSTR CAsyncServer::ControllerPath(BSTR path) {
  CComBSTR transformed;
  if (FAILED(TransformEnvironmentVarInFilePath(path, &transformed)))
    transformed = CComBSTR::Attach(SysAllocStringLen(path, SysStringLen(path)));
  return transformed;
}
