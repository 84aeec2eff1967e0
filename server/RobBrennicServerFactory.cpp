#include "server/RobBrennicServerFactory.h"

#include <new>

#include "common/process_lock.h"
#include "common/server_locks.h"
#include "common/status_codes.h"
#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "platform/call_context.h"
#include "platform/codepage.h"
#include "platform/remote_object.h"
#include "platform/text_rules.h"
#include "server/RobBrennicServer.h"
#include "server/controller_address.h"
#include "server/object_table.h"
#include "session/RobAsyncServer.h"

namespace {

// The controller an object's session talks to. Every object in the table has a
// session; one without would match no request.
ControllerAddress ServedController(CRobBrennicServer* object) {
  const CAsyncServer* session = object->Session();
  if (!session) return ControllerAddress{};
  return ControllerAddress::Normalised(session->IpAddress().View(), session->Port());
}

// The lookup's probe: a registered object that cannot answer is not handed out.
bool AnswersProbe(CRobBrennicServer* object) {
  try {
    LONG running = 0;
    return SUCCEEDED(object->IsServerRunning(&running));
  } catch (...) {
    return false;
  }
}

}  // namespace

HRESULT CRobBrennicServerFactory::CreateClassObject(IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* factory = new (std::nothrow) CRobBrennicServerFactory();
  if (!factory) return E_OUTOFMEMORY;
  return factory->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
}

HRESULT CRobBrennicServerFactory::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *ppv = static_cast<IClassFactory*>(this);
  } else if (riid == IID_IRobBrennicServerFactory) {
    *ppv = static_cast<IRobBrennicServerFactory*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CRobBrennicServerFactory::AddRef() { return ++refs_; }

ULONG CRobBrennicServerFactory::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CRobBrennicServerFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  ComPtr<CRobBrennicServer> object;
  const HRESULT hr = CRobBrennicServer::Create(&object);
  if (FAILED(hr)) return hr;
  return object->QueryInterface(riid, ppv);
}

HRESULT CRobBrennicServerFactory::LockServer(BOOL fLock) { return LockServerForCaller(fLock); }

HRESULT CRobBrennicServerFactory::Reserved1(ULONG, ULONG) { return E_FAIL; }

HRESULT CRobBrennicServerFactory::CreateRobBrennicServer(BSTR ip, BSTR sysid, ULONG mode, ULONG netscid,
                                                         IUnknown* pNetScan, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (SysStringLen(ip) == 0 || SysStringLen(sysid) == 0) return E_INVALIDARG;
  if (!pNetScan) return E_POINTER;
  // The scanner is asked about the controller while the object is made, under the
  // process lock: one of a client process could hold every other client there.
  if (IsObjectOfAnotherProcess(pNetScan)) {
    TraceError("CreateRobBrennicServer refused: the scanner is an object of a client process, not one of the "
               "server's (RobCreateScanner)");
    return E_ACCESSDENIED;
  }
  const ControllerAddress wanted =
      ControllerAddress::Normalised({ip, SysStringLen(ip)}, ScannerPortOf(pNetScan, netscid));

  // Declared before the lock, so that it goes after the lock is left: the final
  // release of a new object that failed takes the lock itself and waits for its session.
  ComPtr<CRobBrennicServer> failed;
  CriticalSectionLock hold(ProcessLock());
  try {
    return CreateLocked(ip, sysid, mode, netscid, pNetScan, wanted, riid, ppv, &failed);
  } catch (...) {
    TraceError("CreateRobBrennicServer throw exception exit");
    return E_FAIL;
  }
}

HRESULT CRobBrennicServerFactory::CreateLocked(BSTR ip, BSTR sysid, ULONG mode, ULONG netscid, IUnknown* pNetScan,
                                               const ControllerAddress& wanted, REFIID riid, void** ppv,
                                               ComPtr<CRobBrennicServer>* failed) {
  const std::u16string upper = UpperCase({sysid, SysStringLen(sysid)});
  CComBSTR key(upper);
  if (ComPtr<CRobBrennicServer> existing = FindRegistered(key.View())) {
    const HRESULT same = CheckSameController(existing.Get(), key, wanted);
    return FAILED(same) ? same : HandOutExisting(existing.Get(), riid, ppv);
  }
  return MakeNew(ip, key, mode, netscid, pNetScan, riid, ppv, failed);
}

// The system id names the object, but the controller is the one at its address and
// port: a client that asks for another gets nothing rather than the one the object
// talks to (a client of its own controller would otherwise become the controller of
// everybody else who names that system id).
HRESULT CRobBrennicServerFactory::CheckSameController(CRobBrennicServer* object, BSTR key,
                                                      const ControllerAddress& wanted) {
  const ControllerAddress served = ServedController(object);
  if (served == wanted) return S_OK;
  TraceError("CreateRobBrennicServer system id %s is served for the controller at %s, not for %s: refused",
             Utf8(key).c_str(), served.Text().c_str(), wanted.Text().c_str());
  return ROB_E_OTHER_CONTROLLER;
}

// The table holds no reference, so an object found there may be in its final release,
// waiting for the process lock to leave the table: it gets no new reference (its count
// stays 0) and is taken out here instead.
ComPtr<CRobBrennicServer> CRobBrennicServerFactory::FindRegistered(std::u16string_view key) {
  IUnknown* value = ObjectTable::Instance().Find(key);
  if (!value) return nullptr;
  CRobBrennicServer* object = CRobBrennicServer::FromUnknown(value);
  ComPtr<CRobBrennicServer> held = object->TryAddRef() ? ComPtr<CRobBrennicServer>::Attach(object) : nullptr;
  if (held && AnswersProbe(object)) return held;
  object->RemoveObjectFromROT();
  return nullptr;
}

// mode, netscid and the scanner of this call are not used: the object keeps the
// session it has.
HRESULT CRobBrennicServerFactory::HandOutExisting(CRobBrennicServer* object, REFIID riid, void** ppv) {
  const HRESULT hr = object->QueryInterface(riid, ppv);
  if (SUCCEEDED(hr)) {
    object->AddClient(CurrentCallOwner());
  } else {
    TraceError("CreateRobBrennicServer QueryInterface p=0x%x hr=0x%x", TraceAddress(object->Identity()),
               static_cast<unsigned>(hr));
  }
  return hr;
}

// The object is handed out only once it is registered and initialised. Until then
// the caller's reference is kept back; on a failure it is given back, the object
// leaves the table, and *failed takes the last reference, so that nothing of it is
// found or handed out and it goes once the process lock is left.
HRESULT CRobBrennicServerFactory::MakeNew(BSTR ip, BSTR key, ULONG mode, ULONG netscid, IUnknown* pNetScan,
                                          REFIID riid, void** ppv, ComPtr<CRobBrennicServer>* failed) {
  ComPtr<CRobBrennicServer> object;
  HRESULT hr = CRobBrennicServer::Create(&object);
  if (FAILED(hr)) return hr;
  void* handedOut = nullptr;
  hr = object->QueryInterface(riid, &handedOut);
  if (FAILED(hr)) {
    TraceError("CreateRobBrennicServer _InternalQueryInterface hr=0x%x", static_cast<unsigned>(hr));
    *failed = std::move(object);
    return hr;
  }
  hr = RegisterAndInit(object.Get(), ip, key, mode, netscid, pNetScan);
  if (FAILED(hr)) {
    object->Release();  // the reference QueryInterface took for the caller
    *failed = std::move(object);
    return hr;
  }
  object->AddClient(CurrentCallOwner());
  *ppv = handedOut;
  return S_OK;
}

// A failed Init takes the object out of the table again.
HRESULT CRobBrennicServerFactory::RegisterAndInit(CRobBrennicServer* object, BSTR ip, BSTR key, ULONG mode,
                                                  ULONG netscid, IUnknown* pNetScan) {
  HRESULT hr = object->RegisterObjectInROT(key, object->Identity());
  if (FAILED(hr)) {
    TraceError("CreateRobBrennicServer RegisterObjectInROT hr=0x%x", static_cast<unsigned>(hr));
    return hr;
  }
  hr = object->Init(ip, key, mode, netscid, pNetScan);
  if (FAILED(hr)) {
    TraceError("CreateRobBrennicServer Init hr=0x%x", static_cast<unsigned>(hr));
    object->RemoveObjectFromROT();
  }
  return hr;
}
