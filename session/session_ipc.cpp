// The session's IPC requests, on the worker thread: messages to controller tasks, IPC
// commands with their proxy-slot bookkeeping, and the disconnect of every slot of a
// client that has gone.
//
// The slot map and proxyProcMap belong to the process-wide inbound IPC object and are
// shared by all sessions: every lookup or change takes that table's own lock for the
// one step, and no other lock is held meanwhile. proxyArr_ is this session's and only
// its worker touches it (others read the count it publishes). Sinks are called with
// no lock held.
//
// A slot belongs to the client (its connection, the record's owner) that connected it:
// a client's disconnect, close-one and close-all act only on slots of its own, and a
// message may name as its source (the slot the controller answers to) no slot of
// another client. Slot numbers are counted up and easily guessed: the owner is what
// counts. The process id that came in RobInParams::reserved is kept for display. The
// session closes all its slots itself when the controller goes, and disconnects a gone
// client's slots in its name.
#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/error_text.h"
#include "common/status_codes.h"
#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "platform/codepage.h"
#include "requests/ipc_request.h"
#include "requests/rad_buffer.h"
#include "session/RobAsyncServer.h"

namespace {

// The header service that tells a sink its slot is closing.
constexpr SHORT kSlotClosingService = 3;

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

ULONG ProcessOf(const RobInParams* in) { return in ? in->reserved : 0; }

// The client's sink as an _IRobIPCSink; null when there is none. The query runs client
// code, so it is guarded like any call into a client.
ComPtr<_IRobIPCSink> QueryIpcSink(IUnknown* pSink) {
  ComPtr<_IRobIPCSink> sink;
  if (!pSink) return sink;
  try {
    if (FAILED(ComPtr<IUnknown>(pSink).As(IID__IRobIPCSink, &sink))) sink.Reset();
  } catch (...) {
    sink.Detach();  // not handed over properly: a leaked reference at worst
  }
  return sink;
}

// The closing notice: did = the slot, service 3, no body.
void TellSlotClosed(_IRobIPCSink* sink, DWORD slot) {
  RobIPCHeaderInternal header{};
  header.ipcParams.did = static_cast<SHORT>(slot);
  header.bodySize = 0;
  header.service = kSlotClosingService;
  BYTE scratch = 0;
  try {
    sink->OnIPCMessage(&header, &scratch, 0);
  } catch (...) {
    TraceError("CAsyncServer::SendIPCCommand interface threw at closing proxy=%d", static_cast<int>(slot));
  }
}

// A disconnect or close of a slot that the requesting client did not connect through
// this session.
HRESULT RefuseForeignSlot(BSTR* errText, const CComBSTR& ip, DWORD slot) {
  SetErrorText(errText, "%s:SendIPCCommand() slot %d is not the caller's hr=0x%x f=%s, l=%d", Utf8(ip).c_str(),
               static_cast<int>(slot), Hex(E_ACCESSDENIED), ROB_SOURCE_PATH, __LINE__);
  return E_ACCESSDENIED;
}

}  // namespace

// A body beyond the controller's limit or what the 16-bit item length carries is
// refused before anything is allocated, with the size the request would have had; so
// is a header whose bodySize is not the body's (the controller would believe it).
HRESULT CAsyncServer::SendIPCMessage(RobInParams* in, RobIPCHeaderInternal* header, BYTE* data, DWORD size,
                                     OwnerId owner, BSTR* errText) {
  const std::string ip = Utf8(IpAddress());
  if (TraceOn(kTraceIpc))
    Trace("CAsyncServer::SendIPCMessage size=%d to did=%d\n", static_cast<int>(size),
          static_cast<int>(header->ipcParams.did));
  if (connectCount_.load() <= 0) {
    SetErrorText(errText, "%s:SendIPCMessage() not connected, hr=0x%x f=%s, l=%d", ip.c_str(),
                 Hex(ROB_E_NOT_CONNECTED), ROB_SOURCE_PATH, __LINE__);
    return ROB_E_NOT_CONNECTED;
  }
  if (!MaySendFrom(header->ipcParams.sid, owner)) {
    SetErrorText(errText, "%s:SendIPCMessage() source %d is another client's slot hr=0x%x f=%s, l=%d", ip.c_str(),
                 static_cast<int>(header->ipcParams.sid), Hex(E_ACCESSDENIED), ROB_SOURCE_PATH, __LINE__);
    return E_ACCESSDENIED;
  }
  const size_t total = kIpcMessageHeadSize + size;
  if (size > DataLimit() || size > kIpcMaxBodySize) {
    SetErrorText(errText, "%s:SendIPCMessage() msgsizetolarge=%u hr=0x%x f=%s, l=%d", ip.c_str(),
                 static_cast<unsigned>(total), Hex(ROB_E_MESSAGE_TOO_LARGE), ROB_SOURCE_PATH, __LINE__);
    return ROB_E_MESSAGE_TOO_LARGE;
  }
  if (header->bodySize < 0 || static_cast<DWORD>(header->bodySize) != size) {
    SetErrorText(errText, "%s:SendIPCMessage() bodySize=%d for a body of %u bytes hr=0x%x f=%s, l=%d", ip.c_str(),
                 static_cast<int>(header->bodySize), static_cast<unsigned>(size), Hex(E_INVALIDARG), ROB_SOURCE_PATH,
                 __LINE__);
    return E_INVALIDARG;
  }

  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[total]);
  if (!buffer) {
    SetErrorText(errText, "%s:SendIPCMessage() error alloc hr=0x%x f=%s, l=%d", ip.c_str(), Hex(E_OUTOFMEMORY),
                 ROB_SOURCE_PATH, __LINE__);
    return E_OUTOFMEMORY;
  }
  if (!BuildIpcMessageRequest(buffer.get(), in ? in->cid : 0, *header, data, size)) {
    SetErrorText(errText, "%s:SendIPCMessage() invalid arg hr=0x%x f=%s, l=%d", ip.c_str(), Hex(E_INVALIDARG),
                 ROB_SOURCE_PATH, __LINE__);
    return E_INVALIDARG;
  }
  if (!celox_ram2net(buffer.get(), total)) return E_FAIL;

  // The link has copied what it keeps by the time Send returns.
  const HRESULT hr = SendToAshlink(static_cast<ULONG>(total), buffer.get(), kLinkServiceIpcMessage, in);
  if (FAILED(hr)) {
    SetErrorText(errText, "%s:SendIPCMessage() SendToAshlink hr=0x%x f=%s, l=%d", ip.c_str(), Hex(hr),
                 ROB_SOURCE_PATH, __LINE__);
  }
  return hr;
}

// The client's own command word is not used: an IPC command always goes out as "QSEND".
HRESULT CAsyncServer::SendIPCCommand(RobInParams* in, RobEventParams* ev, BSTR url, BSTR prop, BSTR propArg,
                                     BSTR* errText, DWORD proxy, OwnerId owner) {
  CComBSTR argument = CComBSTR::Attach(propArg ? SysAllocStringLen(propArg, SysStringLen(propArg)) : nullptr);
  switch (ev ? ev->subscriptionType : 0) {
    case RobIPCServiceCtrl:
      if (TraceOn(kTraceIpc))
        Trace("CAsyncServer::SendIPCCommand RobIPCServiceCtrl userdef=0x%x\n", static_cast<unsigned>(ev->userDef));
      if (ev->userDef == kIpcCloseAllSlots) {
        CloseIpcSlotsOf(owner);
        return S_OK;
      }
      if (ev->userDef == kIpcCloseSlot) {
        if (!OwnsIpcSlot(owner, proxy)) return RefuseForeignSlot(errText, IpAddress(), proxy);
        CloseIpcSlot(proxy);
        return S_OK;
      }
      break;
    case RobIPCServiceConnect: {
      const HRESULT hr = ConnectIpcSlot(in, ev, proxy, owner, errText);
      if (FAILED(hr)) return hr;
      argument = WithProxySlotId(argument, proxy);
      break;
    }
    case RobIPCServiceDisconnect:
      if (!OwnsIpcSlot(owner, proxy)) return RefuseForeignSlot(errText, IpAddress(), proxy);
      DisconnectIpcSlot(proxy);
      argument = WithProxySlotId(argument, proxy);
      break;
    case RobIPCServicePlainCommand:
      break;
    default:
      SetErrorText(errText, "%s:SendIPCCommand() unknown type f=%s, l=%d", Utf8(IpAddress()).c_str(), ROB_SOURCE_PATH,
                   __LINE__);
      return E_UNEXPECTED;
  }
  CComBSTR qsend(u"QSEND");
  return InternalSendCmd(in, qsend, url, prop, argument, errText);
}

// The slot map holds the sink's reference from here on; the slot is owner's, and the
// process id for display comes in the reserved field of the connecting request.
HRESULT CAsyncServer::ConnectIpcSlot(RobInParams* in, RobEventParams* ev, DWORD slot, OwnerId owner,
                                     BSTR* errText) {
  if (TraceOn(kTraceIpc))
    Trace("CAsyncServer::SendIPCCommand RobIPCServiceConnect Add interface and proxy if=0x%x proxy=%d\n",
          TraceAddress(ev->pSink), static_cast<int>(slot));
  const ComPtr<_IRobIPCSink> sink = QueryIpcSink(ev->pSink);
  if (!sink) {
    SetErrorText(errText, "%s:SendIPCCommand() error no callback f=%s, l=%d", Utf8(IpAddress()).c_str(),
                 ROB_SOURCE_PATH, __LINE__);
    return E_INVALIDARG;
  }
  if (!ipcInbound_ || !ipcInbound_->AddSlot(slot, sink.Get())) {
    SetErrorText(errText, "%s:SendIPCCommand() error insert cookie f=%s, l=%d", Utf8(IpAddress()).c_str(),
                 ROB_SOURCE_PATH, __LINE__);
    return E_OUTOFMEMORY;
  }
  if (!ipcInbound_->AddSlotProcess(slot, owner, ProcessOf(in)))
    Trace("RobBrennicServer Error insert procid in proxyIdMap\n");
  try {
    proxyArr_.push_back({slot, owner});
    CountIpcSlots();
  } catch (const std::bad_alloc&) {
    Trace("RobBrennicServer Error insert proxy in proxyArr\n");
  }
  return S_OK;
}

// The sink is released without a closing notice: its client asked for the disconnect.
void CAsyncServer::DisconnectIpcSlot(DWORD slot) {
  const int shown = static_cast<int>(slot);
  if (TraceOn(kTraceIpc)) Trace("CAsyncServer::SendIPCCommand RobIPCServiceDisconnect Remove proxy=%d\n", shown);
  if (!ipcInbound_ || !ipcInbound_->RemoveSlot(slot)) Trace("Could not remove proxy slot %d\n", shown);
  if (!ipcInbound_ || !ipcInbound_->RemoveSlotProcess(slot))
    Trace("Could not remove proxy slot %d from proxyProcMap\n", shown);
  std::erase_if(proxyArr_, [slot](const IpcSlotOwner& owned) { return owned.slot == slot; });
  CountIpcSlots();
}

// Closing on the client's behalf: the slot leaves the map before its sink hears of it,
// so no inbound message reaches the sink after the notice. The slot stays in proxyArr_.
void CAsyncServer::CloseIpcSlot(DWORD slot) {
  if (!ipcInbound_) return;
  if (const ComPtr<_IRobIPCSink> sink = ipcInbound_->RemoveSlot(slot)) TellSlotClosed(sink.Get(), slot);
  ipcInbound_->RemoveSlotProcess(slot);
}

void CAsyncServer::CloseAllIpcSlots() {
  for (const IpcSlotOwner& owned : proxyArr_) CloseIpcSlot(owned.slot);
  proxyArr_.clear();
  CountIpcSlots();
}

void CAsyncServer::CloseIpcSlotsOf(OwnerId owner) {
  for (const IpcSlotOwner& owned : proxyArr_)
    if (owned.owner == owner) CloseIpcSlot(owned.slot);
  std::erase_if(proxyArr_, [owner](const IpcSlotOwner& owned) { return owned.owner == owner; });
  CountIpcSlots();
}

bool CAsyncServer::OwnsIpcSlot(OwnerId owner, DWORD slot) const {
  return std::any_of(proxyArr_.begin(), proxyArr_.end(),
                     [&](const IpcSlotOwner& owned) { return owned.slot == slot && owned.owner == owner; });
}

// Slots are shared by every session of the process: a source that is a slot must be
// the sender's own, wherever it was connected. A source that is no slot reaches no
// client.
bool CAsyncServer::MaySendFrom(SHORT source, OwnerId owner) const {
  OwnerId holder = kInProcessOwner;
  return !ipcInbound_ || !ipcInbound_->SlotOwner(static_cast<ULONG>(static_cast<LONG>(source)), &holder) ||
         holder == owner;
}

// Slots are collected in ascending order and disconnected last first, in the name of
// the client that connected them (its process id only for display). The results are
// not looked at: each disconnect has traced what went wrong.
HRESULT CAsyncServer::DiscByProxy(OwnerId owner, DWORD processId) {
  if (!ipcInbound_) return S_OK;
  const std::vector<ULONG> slots = ipcInbound_->SlotsOfOwner(owner);
  const CComBSTR url = IpAddress();
  CComBSTR property(u"DiscByProxy");
  CComBSTR argument(u" ");
  for (auto slot = slots.rbegin(); slot != slots.rend(); ++slot) {
    GUID iid = IID_IUnknown;
    RobInParams in{};
    in.riid = &iid;
    in.reserved = processId;
    RobEventParams ev{};
    ev.subscriptionType = RobIPCServiceDisconnect;
    ev.userDef = *slot;
    CComBSTR errText;
    SendIPCCommand(&in, &ev, url, property, argument, &errText, *slot, owner);
  }
  return S_OK;
}
