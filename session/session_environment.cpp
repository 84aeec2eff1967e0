// Controller environment variables in file paths: the transformation of a path that
// starts with a reference ("(HOME$)/prog/a.mod"), the question to the controller on a
// cache miss, and the per-session cache. Worker thread; the cache has its own lock,
// held only around a lookup or an add. The last transformed path is stored under the
// identity lock, since the waiting calls of the server object copy it on their
// client threads.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/timing.h"
#include "common/trace.h"
#include "components/rob_wait.h"
#include "platform/class_table.h"
#include "platform/codepage.h"
#include "platform/variant.h"
#include "requests/environment_request.h"
#include "session/RobAsyncServer.h"

namespace {

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

std::u16string_view View(BSTR s) { return {s ? s : u"", SysStringLen(s)}; }

// A new wait object and the callback it wants completed.
HRESULT MakeWaitObject(ComPtr<IRobWait>* wait, ComPtr<_IRobCallback>* callback) {
  const HRESULT hr = CoCreateInstance(CLSID_RobWait, nullptr, CLSCTX_ALL, IID_IRobWait,
                                      reinterpret_cast<void**>(wait->ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return hr;
  if (FAILED(wait->As(IID__IRobCallback, callback))) {
    wait->Reset();
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace

HRESULT CAsyncServer::TransformEnvironmentVarInFilePath(BSTR path, BSTR* transformed) {
  const std::optional<EnvironmentReference> reference = FindEnvironmentReference(View(path));
  if (!reference) return E_FAIL;

  std::u16string value;
  bool cached = false;
  {
    CriticalSectionLock hold(environmentLock_);
    auto found = environment_.find(reference->name);
    if (found != environment_.end()) {
      value = found->second;
      cached = true;
    }
  }
  if (!cached) {
    CComBSTR name(reference->name);
    CComBSTR asked;
    HRESULT hr;
    try {  // the wait object is an outside component
      hr = GetEnvironmentVariable(name, &asked);
    } catch (...) {
      TraceError("CAsyncServer::GetEnvironmentVariable exception");
      hr = E_FAIL;
    }
    if (FAILED(hr)) return E_FAIL;
    value = asked.View();  // no value: the reference stands for nothing
  }
  value += reference->rest;
  *transformed = SysAllocString(std::u16string_view(value));
  return *transformed ? S_OK : E_OUTOFMEMORY;
}

// Only an answer that is not a failure and carries a string is a value; any other
// answer leaves the value null and caches nothing, so the next use asks again.
HRESULT CAsyncServer::GetEnvironmentVariable(BSTR name, BSTR* value) {
  *value = nullptr;
  ComPtr<IRobWait> wait;
  ComPtr<_IRobCallback> callback;
  HRESULT hr = MakeWaitObject(&wait, &callback);
  if (FAILED(hr)) return hr;

  GUID callbackIid = IID__IRobCallback;
  RobInParams in{&callbackIid, nullptr, RobCallType::Sync, Ms(timing::kControllerAnswer), 0, 0, 0};
  RobCompleteData reply{};
  wait->Init(&in, &reply);
  in.pCallback = callback.Get();

  CComBSTR cmd(kEnvironmentCommand);
  CComBSTR url(EnvironmentUrl(IpAddress().View()));
  CComBSTR prop(kEnvironmentProperty);
  hr = InternalSendCmd(&in, cmd, url, prop, name, nullptr);
  if (FAILED(hr)) {
    Trace("CAsyncServer::GetEnvironmentVariable %s hr=0x%x", Utf8(name).c_str(), Hex(hr));
    return hr;
  }
  in.pCallback = nullptr;
  hr = wait->Wait(&in, &reply);
  if (FAILED(hr)) {
    Trace("CAsyncServer::GetEnvironmentVariable Wait robWait");
    VariantClear(&reply.data);
    return hr;
  }
  if (FAILED(reply.status)) {
    hr = reply.status;
  } else if (reply.data.vt == VT_BSTR) {
    *value = SysAllocStringLen(reply.data.bstrVal, SysStringLen(reply.data.bstrVal));
    if (!*value) {
      VariantClear(&reply.data);
      return E_OUTOFMEMORY;  // nothing cached: an empty value would stand for this one
    }
    try {
      CriticalSectionLock hold(environmentLock_);
      environment_.emplace(View(name), View(*value));
    } catch (...) {
      hr = E_FAIL;  // not cached; the value is still the caller's
    }
  }
  VariantClear(&reply.data);
  return hr;
}

void CAsyncServer::StoreTransformedPath(CComBSTR path) {
  CriticalSectionLock hold(identityLock_);
  transformedPath_ = std::move(path);
}
