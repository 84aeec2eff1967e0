// ComponentClassFactory: the class object of one of our outside components (wait
// object, network scanner, file transfer). The host registers it in the class table
// under the component's class id; CoCreateInstance then makes a new object per call.
//
// Object::Create() returns a ComPtr<Object> holding one reference, or null when
// memory runs out. A component that may refuse its caller for another reason has
// Object::Create(ComPtr<Object>*) instead, which returns the HRESULT the creation
// answers.
#pragma once

#include <atomic>
#include <new>

#include "platform/class_table.h"
#include "platform/unknown.h"

template <class Object>
class ComponentClassFactory final : public IClassFactory {
 public:
  // A new class object with one reference, owned by the returned pointer; null when
  // memory runs out.
  static ComPtr<IClassFactory> Create() {
    return ComPtr<IClassFactory>::Attach(new (std::nothrow) ComponentClassFactory());
  }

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

  // A new object queried for riid. No aggregation.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    ComPtr<Object> object;
    const HRESULT hr = Make(&object);
    if (FAILED(hr)) return hr;
    return object->QueryInterface(riid, ppv);
  }
  // The components keep no process-wide state that a lock would protect.
  HRESULT LockServer(BOOL /*lock*/) override { return S_OK; }

 private:
  ComponentClassFactory() = default;
  static HRESULT Make(ComPtr<Object>* object) {
    if constexpr (requires { Object::Create(object); }) {
      return Object::Create(object);
    } else {
      *object = Object::Create();
      return *object ? S_OK : E_OUTOFMEMORY;
    }
  }
  ~ComponentClassFactory() = default;

  std::atomic<ULONG> refs_{1};
};
