// CReconnectObjectFactory: the class object of the reconnect class
// (CLSID_ReconnectObject). The host registers it in the class table at start-up;
// every session then creates its reconnect object through CoCreateInstance.
#pragma once

#include <atomic>

#include "platform/class_table.h"
#include "platform/unknown.h"

class CReconnectObjectFactory final : public IClassFactory {
 public:
  // A new class object with one reference, owned by the returned pointer; null when
  // memory runs out.
  static ComPtr<IClassFactory> Create();

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // A new, not yet Init'ed CReconnectObject queried for riid. No aggregation.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
  // TRUE adds a module lock, FALSE takes one away. The class object's own reference
  // count does not hold the module.
  HRESULT LockServer(BOOL lock) override;

 private:
  CReconnectObjectFactory() = default;
  ~CReconnectObjectFactory() = default;

  std::atomic<ULONG> refs_{1};
};
