/*
 * Keeps the process's class-object registrations in one vector behind a mutex, in registration
 * order, so every lookup scans from the oldest entry. CoRegisterClassObject and
 * CoRevokeClassObject check their arguments and then add or remove an entry. CoGetClassObject asks
 * the table first and falls back to the remote activation hook, and CoCreateInstance builds on
 * CoGetClassObject. Each factory reference that is taken or dropped is released outside the
 * table's lock, so factory code never runs while the lock is held.
 */
#include "platform/class_table.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace {

struct Registration {
  DWORD cookie;
  CLSID clsid;
  ComPtr<IUnknown> factory;
  DWORD clsctx;
  bool singleUse;
  bool handedOut;
};

class ClassTable {
 public:
  HRESULT Register(REFCLSID clsid, IUnknown* factory, DWORD clsctx, DWORD flags, DWORD* cookie) {
    ComPtr<IUnknown> ref(factory);  // AddRef before taking the lock
    std::lock_guard<std::mutex> lock(mutex_);
    DWORD c = NextCookie();
    // Only flags equal to REGCLS_SINGLEUSE (0) make a single-use entry; any other value registers
    // for repeated use, not just REGCLS_MULTIPLEUSE.
    entries_.push_back({c, clsid, std::move(ref), clsctx, flags == REGCLS_SINGLEUSE, false});
    *cookie = c;
    return S_OK;
  }

  HRESULT Revoke(DWORD cookie) {
    ComPtr<IUnknown> released;  // released after the lock is dropped
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->cookie == cookie) {
          released = std::move(it->factory);
          // Returning here destroys the lock guard before released, so the factory's Release runs
          // unlocked and may call back into the table.
          entries_.erase(it);
          return S_OK;
        }
      }
    }
    return CO_E_OBJNOTREG;
  }

  // A new reference on the matching class object, or null.
  ComPtr<IUnknown> Find(REFCLSID clsid, DWORD clsctx) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Registration& e : entries_) {
      if (e.clsid != clsid || (e.clsctx & clsctx) == 0) continue;
      // A single-use entry that was already handed out is skipped, so a later registration of the
      // same class, or the remote hook, can answer instead.
      if (e.singleUse && e.handedOut) continue;
      e.handedOut = true;
      return e.factory;
    }
    return nullptr;
  }

 private:
  DWORD NextCookie() {
    while (true) {
      // When the counter wraps past the largest DWORD it yields 0, which stays reserved for "no
      // registration". Values still held by live entries are skipped too, so cookies stay unique
      // after a wrap.
      DWORD c = ++lastCookie_;
      if (c == 0) continue;
      bool used = false;
      for (const Registration& e : entries_) used = used || e.cookie == c;
      if (!used) return c;
    }
  }

  std::mutex mutex_;
  std::vector<Registration> entries_;
  DWORD lastCookie_ = 0;
};

ClassTable& Table() {
  static auto* table = new ClassTable;  // lives until exit: revocations may come from static destructors
  return *table;
}

std::atomic<ActivationHook> g_activationHook{nullptr};
std::atomic<DisconnectObjectHook> g_disconnectHook{nullptr};

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD clsctx, DWORD flags, DWORD* cookie) {
  if (cookie == nullptr) return E_POINTER;
  *cookie = 0;
  if (factory == nullptr || clsctx == 0) return E_INVALIDARG;
  return Table().Register(clsid, factory, clsctx, flags, cookie);
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  if (cookie == 0) return CO_E_OBJNOTREG;
  return Table().Revoke(cookie);
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, void* /*reserved*/, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  HRESULT hr;
  if (ComPtr<IUnknown> factory = Table().Find(clsid, clsctx)) {
    hr = factory->QueryInterface(riid, ppv);
  } else if (ActivationHook hook = g_activationHook.load(); hook && (clsctx & CLSCTX_LOCAL_SERVER)) {
    hr = hook(clsid, clsctx, riid, ppv);
  } else {
    hr = REGDB_E_CLASSNOTREG;
  }
  // Puts *ppv back to null even when a failing QueryInterface or hook wrote something into it.
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, clsctx, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return hr;
  if (!factory) return E_UNEXPECTED;  // a class object that answered S_OK with nothing
  hr = factory->CreateInstance(outer, riid, ppv);
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

void SetRemoteActivationHook(ActivationHook hook) { g_activationHook.store(hook); }

void SetDisconnectObjectHook(DisconnectObjectHook hook) { g_disconnectHook.store(hook); }

HRESULT CoDisconnectObject(IUnknown* obj, DWORD /*reserved*/) {
  if (obj == nullptr) return E_INVALIDARG;
  DisconnectObjectHook hook = g_disconnectHook.load();
  return hook ? hook(obj) : S_OK;
}
