// What the server object asks of its session on a client's thread: the trace
// hand-off to the outside components, the values the waiting calls read and the
// session's figures.
#include "components/component_trace.h"
#include "common/trace.h"
#include "session/RobAsyncServer.h"

namespace {

// The component's own trace interface; null when it has none or throws when asked.
ComPtr<IComponentTrace> TraceInterfaceOf(IUnknown* component) {
  ComPtr<IComponentTrace> trace;
  if (!component) return trace;
  try {
    if (FAILED(component->QueryInterface(IID_IComponentTrace, reinterpret_cast<void**>(trace.ReleaseAndGetAddressOf()))))
      trace.Reset();
  } catch (...) {
    TraceError("CAsyncServer: component threw exception on QueryInterface for its trace interface");
    trace.Reset();
  }
  return trace;
}

// Calls `call` on the link's trace interface, then on Ferrow's. A link without one
// ends the hand-off: Ferrow is not asked then. The components' results are not used.
template <class Call>
void HandToComponents(IUnknown* link, IUnknown* ferrow, Call call) {
  for (IUnknown* component : {link, ferrow}) {
    ComPtr<IComponentTrace> trace = TraceInterfaceOf(component);
    if (!trace) return;
    try {
      call(trace.Get());
    } catch (...) {
      TraceError("CAsyncServer: component threw exception in its trace interface");
    }
  }
}

}  // namespace

HRESULT CAsyncServer::SetTraceLevel(ULONG level, ULONG time) {
  // The event database print is the data handler's; the components are not asked.
  if (level == kTraceLevelPrintEventDatabase) {
    if (dataHandler_) dataHandler_->Dump();
    return S_OK;
  }
  HandToComponents(components_.link.Get(), components_.ferrow.Get(),
                   [&](IComponentTrace* trace) { trace->SetTraceLevel(level, time); });
  return S_OK;
}

HRESULT CAsyncServer::DumpMessages(ULONG dump, GUID* riid, void* obj) {
  HandToComponents(components_.link.Get(), components_.ferrow.Get(),
                   [&](IComponentTrace* trace) { trace->DumpMessages(dump, riid, obj); });
  return S_OK;
}

// Copies taken under the identity lock: the worker replaces these strings.
CComBSTR CAsyncServer::TransformedPath() const {
  CriticalSectionLock hold(identityLock_);
  return transformedPath_;
}

CComBSTR CAsyncServer::FtpUser() const {
  CriticalSectionLock hold(identityLock_);
  return ftpUser_;
}

CComBSTR CAsyncServer::FtpPassword() const {
  CriticalSectionLock hold(identityLock_);
  return ftpPassword_;
}

// The data handler is there from construction until the teardown, which no client
// call can overlap: the caller holds a reference to the server object.
CAsyncServer::Figures CAsyncServer::CurrentFigures() const {
  Figures figures;
  figures.connectCount = connectCount_.load();
  if (dataHandler_) {
    figures.items = static_cast<ULONG>(dataHandler_->ItemCount());
    figures.subscriptions = static_cast<ULONG>(dataHandler_->SubscriptionCount());
  }
  figures.stateSubscribers = static_cast<ULONG>(ctrlSubscribers_.Count());
  figures.ipcSlots = ipcSlotCount_.load();
  return figures;
}
