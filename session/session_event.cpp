// The session's side of the link's unsolicited buffers: Event, on the link's thread.
// A buffer is turned to host order and checked against its real length first; after
// that every read below stays inside it. Event items go to the data handler's event
// message queue, an inbound IPC message to the process-wide IPC dispatcher. Nothing
// here waits on the worker. Two link threads may deliver at once (the old connection's
// I/O thread may still be inside while a reconnected one starts), so the one event
// text buffer is used under its own lock, a leaf but for the data handler's queue
// lock, which the handler takes while it copies the text.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>

#include "common/trace.h"
#include "platform/codepage.h"
#include "requests/inbound_ipc_message.h"
#include "requests/rad_buffer.h"
#include "session/RobAsyncServer.h"

namespace {

// Status, event id and time stamp come before the text of an event item.
constexpr size_t kEventDataHead = 16;

}  // namespace

HRESULT CAsyncServer::Event(ULONG service, LONG length, BYTE* ram) {
  if (length < 0 || !celox_ram2host(ram, static_cast<size_t>(length))) {
    TraceError("CAsyncServer::Event celox_ram2host");
    return S_OK;
  }
  if (service == kLinkServiceInboundIpc) {
    DeliverInboundIpc(ram);
    return S_OK;
  }
  return DeliverEventItems(ram);
}

// An item of any other type ends the buffer with E_FAIL; an item without text ends it
// with S_OK. An item whose text cannot be stored is skipped.
HRESULT CAsyncServer::DeliverEventItems(const BYTE* ram) {
  ISessionDataHandler* handler = components_.dataHandler;
  if (!handler) {
    TraceError("CAsyncServer::Event no data handler");
    return S_OK;
  }
  size_t offset = RadFirstItemOffset(ram);
  for (BYTE i = 0; i < RadItemCount(ram); ++i) {
    const RadItem item = RadItemAt(ram, offset);
    if (item.type != kRadItemEventData) {
      TraceError("CAsyncServer::Event event of unknown format type=%d", item.type);
      return E_FAIL;
    }
    // celox_ram2host has checked that the item holds the 16-byte head.
    const size_t textBytes = item.PayloadSize() - kEventDataHead;
    if (textBytes == 0) {
      TraceError("CAsyncServer::Event length2 %d\n", 0);
      return S_OK;
    }
    PushEventItem(handler, ram + item.PayloadOffset(), textBytes);
    offset = item.NextOffset();
  }
  return S_OK;
}

// The buffer grows to the longest text seen and keeps that size.
void CAsyncServer::PushEventItem(ISessionDataHandler* handler, const BYTE* payload, size_t textBytes) {
  std::lock_guard<std::mutex> hold(eventTextLock_);
  if (textBytes > eventText_.Length()) {
    eventText_ = CComBSTR::Attach(SysAllocStringLen(nullptr, static_cast<UINT>(textBytes)));
    if (!eventText_) {
      TraceError("CAsyncServer::Event can't allocate string %d\n", static_cast<int>(textBytes));
      return;
    }
  }
  // Every byte of the ANSI code page has its unit, so the text always converts.
  const std::u16string text = AnsiToWide({reinterpret_cast<const char*>(payload + kEventDataHead), textBytes});
  std::copy(text.begin(), text.end(), eventText_.Get());

  const auto status = static_cast<LONG>(LoadU32(payload));
  const ULONG eventId = LoadU32(payload + 4);
  FILETIME time{LoadU32(payload + 8), LoadU32(payload + 12)};
  handler->PushEventOntoEventMsgQ(eventId, eventText_.Get(), static_cast<ULONG>(textBytes), status, &time);
}

void CAsyncServer::DeliverInboundIpc(const BYTE* ram) {
  InboundIpcMessage message;
  if (!DecodeInboundIpc(ram, &message)) {
    TraceError("CAsyncServer::Event no IPC item");
    return;
  }
  if (!ipcSink_) {
    TraceError("CAsyncServer::Event no IPC dispatcher");
    return;
  }
  ipcSink_->PushInbound(message.header, message.slot, message.body, message.bodySize);
}
