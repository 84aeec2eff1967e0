// ProxyOf<I>: the base of every interface proxy. IUnknown goes to the proxy manager
// (one identity, one count); Remote marshals one call of interface I on the
// manager's connection.
#pragma once

#include <utility>
#include <vector>

#include "rpc/connection.h"
#include "rpc/interface_table.h"
#include "rpc/marshal.h"
#include "rpc/proxy_manager.h"

namespace rpc {

template <class I>
class ProxyOf : public I, public InterfaceProxy {
 public:
  using InterfaceProxy::InterfaceProxy;

  void* Interface() override { return static_cast<I*>(this); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return manager_->QueryInterface(riid, ppv); }
  ULONG AddRef() override { return manager_->AddRef(); }
  ULONG Release() override { return manager_->Release(); }

 protected:
  template <class... A>
  HRESULT Remote(std::uint16_t slot, A... args) {
    return RemoteWith({}, slot, args...);
  }
  // As Remote, with open descriptors sent along (the caller keeps and closes them).
  template <class... A>
  HRESULT RemoteWith(std::vector<int> descriptors, std::uint16_t slot, A... args) {
    MarshalCtx ctx(&manager_->Conn());
    ctx.descriptors = std::move(descriptors);
    return CallRemote(ctx, manager_->BeginCall(index_, slot), index_, slot, args...);
  }
};

template <class P>
InterfaceProxy* MakeProxy(ProxyManager* manager, std::uint8_t index) {
  return new (std::nothrow) P(manager, index);
}

}  // namespace rpc
