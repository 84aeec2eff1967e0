// FakeClassFactory: a class object for tests. Registered in the process's class
// table under a component's class id, it answers CoCreateInstance with one given
// object (queried for the requested interface) or with a scripted failure, and
// counts the creations it was asked for. ScopedClassObject registers a class object
// for the life of a test and revokes it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <utility>

#include "platform/class_table.h"
#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/unknown.h"

class FakeClassFactory final : public IClassFactory {
 public:
  // Hands out `object`; a null object makes every creation fail with E_OUTOFMEMORY.
  explicit FakeClassFactory(ComPtr<IUnknown> object) : object_(std::move(object)) {}
  FakeClassFactory(const FakeClassFactory&) = delete;
  FakeClassFactory& operator=(const FakeClassFactory&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    ++creations_;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    if (FAILED(result_.load())) return result_.load();
    if (!object_) return E_OUTOFMEMORY;
    return object_->QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

  // --- Test side ------------------------------------------------------------------
  // A failure that every later creation answers (S_OK: hand out the object again).
  void SetResult(HRESULT hr) { result_.store(hr); }
  int Creations() const { return creations_.load(); }

 private:
  ~FakeClassFactory() = default;

  std::atomic<ULONG> refs_{0};
  std::atomic<HRESULT> result_{S_OK};
  std::atomic<int> creations_{0};
  ComPtr<IUnknown> object_;
};

// Registers a class object (in-process) for as long as it lives.
class ScopedClassObject {
 public:
  ScopedClassObject(REFCLSID clsid, IUnknown* factory) {
    EXPECT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_), S_OK);
  }
  ~ScopedClassObject() {
    if (cookie_ != 0) CoRevokeClassObject(cookie_);
  }
  ScopedClassObject(const ScopedClassObject&) = delete;
  ScopedClassObject& operator=(const ScopedClassObject&) = delete;

 private:
  DWORD cookie_ = 0;
};
