// IRobEnumSubscriptionSet: an enumerator of subscription set entries, implemented by a
// client for IRobBrennicServer::SubscribeOnSet. The server never calls it.
#pragma once

#include "idl/rob_guids.h"
#include "idl/rob_types.h"

struct IRobEnumSubscriptionSet : IUnknown {
  // Slot 3. Fills up to celt entries of pEventSet; *pceltFetched receives the count.
  virtual HRESULT Next(ULONG celt, RobEventSetType* pEventSet, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Clone(IRobEnumSubscriptionSet** ppenum) = 0;
  // Slot 6.
  virtual HRESULT Reset() = 0;

 protected:
  ~IRobEnumSubscriptionSet() = default;
};

template <>
inline const IID& IidOf<IRobEnumSubscriptionSet>() {
  return IID_IRobEnumSubscriptionSet;
}
