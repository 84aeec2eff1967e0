// ComObject: the IUnknown part of every fake, so that a fake only writes its
// interface methods. QueryInterface answers IUnknown and each listed interface;
// the reference count is atomic and the object deletes itself at zero. Tests read
// the count (and how many AddRef/Release calls there were) to check that whoever
// holds the fake keeps its references balanced.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "idl/rob_guids.h"
#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/unknown.h"
#include "platform/win_types.h"

template <class... Interfaces>
class ComObject : public Interfaces... {
  using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

 public:
  ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (IsRefused(riid)) return E_NOINTERFACE;
    *ppv = riid == IID_IUnknown ? Unknown() : FindInterface(riid);
    if (*ppv == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override {
    ++addRefs_;
    return ++refs_;
  }
  ULONG Release() override {
    ++releases_;
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // The object's IUnknown (its identity), without a new reference.
  IUnknown* Unknown() { return static_cast<IUnknown*>(static_cast<First*>(this)); }

  // --- Test side ------------------------------------------------------------------
  ULONG RefCount() const { return refs_.load(); }
  ULONG AddRefCalls() const { return addRefs_.load(); }
  ULONG ReleaseCalls() const { return releases_.load(); }
  // While refused, QueryInterface for iid answers E_NOINTERFACE, as a component
  // without that interface would.
  void SetRefused(REFIID iid, bool refused) {
    std::lock_guard<std::mutex> lock(refusedLock_);
    std::erase(refused_, iid);
    if (refused) refused_.push_back(iid);
  }

 protected:
  virtual ~ComObject() = default;
  // An interface offered beyond the listed ones (the base of a listed derived
  // interface); null when there is none.
  virtual void* FindInherited(REFIID) { return nullptr; }

 private:
  bool IsRefused(REFIID riid) {
    std::lock_guard<std::mutex> lock(refusedLock_);
    return std::find(refused_.begin(), refused_.end(), riid) != refused_.end();
  }
  void* FindInterface(REFIID riid) {
    void* found = nullptr;
    ((riid == IidOf<Interfaces>() ? void(found = static_cast<Interfaces*>(this)) : void()), ...);
    return found != nullptr ? found : FindInherited(riid);
  }

  std::atomic<ULONG> refs_{0};
  std::atomic<ULONG> addRefs_{0};
  std::atomic<ULONG> releases_{0};
  std::mutex refusedLock_;
  std::vector<IID> refused_;
};

// A new fake with one reference, owned by the returned pointer.
template <class T, class... Args>
ComPtr<T> MakeComObject(Args&&... args) {
  return ComPtr<T>(new T(std::forward<Args>(args)...));
}
