/*
 * Gives one remote object a single local identity on its connection. QueryInterface returns the
 * manager itself for IUnknown and the manager's own interfaces. Any other interface must be in the
 * table and set in mask_, and its proxy is made on first request and shared after that. The last
 * Release tells the connection, then deletes the manager. BeginCall starts each call frame with
 * the object id, interface index and slot.
 */
#include "rpc/proxy_manager.h"

#include "platform/remote_object.h"
#include "rpc/connection.h"

namespace rpc {

// {6C1E0F4B-2D55-4E1A-9C0B-5B8A0E3F7A21}
const IID IID_IRpcProxyManager = {0x6C1E0F4B, 0x2D55, 0x4E1A, {0x9C, 0x0B, 0x5B, 0x8A, 0x0E, 0x3F, 0x7A, 0x21}};

ProxyManager::ProxyManager(std::shared_ptr<Connection> conn, std::uint64_t id, std::uint32_t mask)
    : conn_(std::move(conn)), id_(id), mask_(mask) {}

ProxyManager::~ProxyManager() {
  for (auto& slot : interfaces_) delete slot.load();
}

HRESULT ProxyManager::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IRpcProxyManager || riid == IID_IRemoteObject) {
    AddRef();
    *ppv = static_cast<IUnknown*>(this);
    return S_OK;
  }
  const std::uint8_t index = IndexOf(riid);
  // For index 3, the interface is answered only when bit 1u << 3 of mask_ is set. kInterfaceCount
  // marks an interface that is not in the table.
  if (index == kInterfaceCount || (mask_.load() & (1u << index)) == 0) return E_NOINTERFACE;
  InterfaceProxy* proxy = interfaces_[index].load();
  if (proxy == nullptr) {
    InterfaceProxy* made = InterfaceAt(index).makeProxy(this, index);
    if (made == nullptr) return E_OUTOFMEMORY;
    // Stores the new proxy only if the slot is still empty, so threads racing here all end up with
    // the same proxy.
    if (interfaces_[index].compare_exchange_strong(proxy, made)) {
      proxy = made;
    } else {
      delete made;  // another thread made it first; proxy holds that one
    }
  }
  AddRef();
  *ppv = proxy->Interface();
  return S_OK;
}

ULONG ProxyManager::AddRef() { return ++refs_; }

bool ProxyManager::TryAddRef() {
  ULONG n = refs_.load();
  // A count that has reached zero never rises again, because the manager is then being deleted.
  // compare_exchange_weak reloads n when it fails.
  while (n != 0) {
    if (refs_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

ULONG ProxyManager::Release() {
  const ULONG n = --refs_;
  if (n == 0) {
    // ProxyGone runs before the delete, while this manager still exists.
    conn_->ProxyGone(this);
    delete this;
  }
  return n;
}

WireWriter ProxyManager::BeginCall(std::uint8_t index, std::uint16_t slot) const {
  WireWriter w = Connection::NewFrame();
  w.U64(id_);
  w.U8(index);
  w.U16(slot);
  return w;
}

}  // namespace rpc
