// ProxyManager: this process's stand-in for one object of the peer process, on one
// connection. It is the object's identity here (QueryInterface for IUnknown always
// gives the manager) and owns one interface proxy per crossing interface the object
// answers, made on first use. There is at most one live manager per remote object
// and connection, so identity holds.
//
// The manager counts the references its holders take (AddRef/Release) and,
// separately, how many references of the peer it holds (each marshaled pointer the
// peer sent is one); its final release gives the latter back in one kRelease frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/unknown.h"
#include "rpc/interface_table.h"
#include "rpc/wire_buffer.h"

namespace rpc {

class Connection;

// Answered only by a proxy manager: how the marshaler recognises a proxy.
extern const IID IID_IRpcProxyManager;

class ProxyManager final : public IUnknown {
 public:
  ProxyManager(std::shared_ptr<Connection> conn, std::uint64_t id, std::uint32_t mask);
  ~ProxyManager();

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // AddRef unless the final release has begun.
  bool TryAddRef();

  Connection& Conn() const { return *conn_; }
  std::uint64_t Id() const { return id_; }

  // A call frame for slot of the interface index, with the target written.
  WireWriter BeginCall(std::uint8_t index, std::uint16_t slot) const;

 private:
  friend class Connection;  // counts the peer's references under its proxy table lock

  const std::shared_ptr<Connection> conn_;
  const std::uint64_t id_;
  std::atomic<std::uint32_t> mask_;
  std::atomic<ULONG> refs_{1};
  std::uint32_t remoteRefs_ = 1;  // guarded by the connection's proxy table lock
  std::atomic<InterfaceProxy*> interfaces_[kInterfaceCount] = {};
};

}  // namespace rpc
