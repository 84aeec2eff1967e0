// RobClientObject<I...>: the IUnknown part of an application's callback or sink
// object. It answers QueryInterface for IUnknown and each I, counts references
// atomically, and deletes itself with its last reference (make it with new).
//
//   class MyEvents final : public RobClientObject<_IRobObjectEvents> {
//     HRESULT OnChange(RobEventData* data) override { ...; return S_OK; }
//   };
#pragma once

#include <atomic>

#include "idl/rob_guids.h"
#include "platform/unknown.h"

template <class... I>
class RobClientObject : public I... {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(static_cast<First*>(this));
    } else {
      // The first interface whose id matches answers.
      (void)((riid == IidOf<I>() && (*ppv = static_cast<I*>(this)) != nullptr) || ...);
    }
    if (*ppv == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual ~RobClientObject() = default;

 private:
  template <class F, class...>
  struct Head {
    using Type = F;
  };
  using First = typename Head<I...>::Type;

  std::atomic<ULONG> refs_{1};
};
