// A class factory and an object that count their references, for the class table tests.
#pragma once

#include <atomic>
#include <functional>

#include "platform/class_table.h"

namespace class_table_test {

// An IID that neither fake answers.
inline const IID IID_INobody = {0x6A3F0C11, 0x2B4D, 0x4E5F, {0x90, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70}};

inline CLSID MakeClsid(std::uint32_t n) { return {n, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 1, 2, 3, 4}}; }

// Lives on the stack of a test; never deletes itself.
class FakeObject : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *ppv = static_cast<IUnknown*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }

  std::atomic<ULONG> refs{0};
};

// Starts with the one reference the test holds. CreateInstance hands out the
// one FakeObject. onCreate and onRelease run inside those calls, for re-entrancy.
class FakeFactory : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      AddRef();
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    ULONG left = --refs;
    if (onRelease) onRelease();
    return left;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    ++creates;
    if (onCreate) onCreate();
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    if (FAILED(createResult)) return createResult;
    return object.QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL lock) override {
    locks += lock ? 1 : -1;
    return S_OK;
  }

  IUnknown* Unknown() { return static_cast<IClassFactory*>(this); }

  std::atomic<ULONG> refs{1};
  std::atomic<int> creates{0};
  std::atomic<int> locks{0};
  HRESULT createResult = S_OK;
  std::function<void()> onCreate;
  std::function<void()> onRelease;
  FakeObject object;
};

}  // namespace class_table_test
