/*
 * Makes reconnect objects for CoCreateInstance. The factory counts its own references atomically
 * and deletes itself when the count reaches zero; CreateInstance builds each object and queries it
 * for the requested interface.
 */
#include "session/reconnect_object_factory.h"

#include <new>

#include "common/server_locks.h"
#include "idl/rob_guids.h"
#include "session/reconnect_object.h"

ComPtr<IClassFactory> CReconnectObjectFactory::Create() {
  return ComPtr<IClassFactory>::Attach(new (std::nothrow) CReconnectObjectFactory());
}

HRESULT CReconnectObjectFactory::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  *ppv = static_cast<IClassFactory*>(this);
  AddRef();
  return S_OK;
}

ULONG CReconnectObjectFactory::AddRef() { return ++refs_; }

ULONG CReconnectObjectFactory::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CReconnectObjectFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // *ppv is already null at this point, so every failure leaves the caller with null.
  if (outer) return CLASS_E_NOAGGREGATION;
  ComPtr<CReconnectObject> object = CReconnectObject::Create();
  if (!object) return E_OUTOFMEMORY;
  // The caller's reference comes from QueryInterface; the local pointer holds only the creation
  // reference.
  return object->QueryInterface(riid, ppv);
}

HRESULT CReconnectObjectFactory::LockServer(BOOL lock) { return LockServerForCaller(lock); }
