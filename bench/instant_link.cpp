/*
 * Answers each request on the caller's thread without any network traffic. Send reads only the
 * type and first texts of the request's first item, builds a reply string from them, and hands
 * that reply to the client's callback before returning. Connect obtains the monitor and Disconnect
 * drops it; each reports its status through the monitor. InstantLinkClass creates one
 * reference-counted link per request.
 */
#include "bench/instant_link.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "common/server_settings.h"
#include "platform/bstr.h"
#include "platform/codepage.h"
#include "platform/filetime.h"
#include "platform/variant.h"
#include "requests/credentials_request.h"
#include "requests/rad_buffer.h"

namespace bench {

namespace {

// The fields of a request's first item, read without turning the buffer to host
// order: texts are bytes, only the headers' numbers would need turning.
struct FirstItem {
  BYTE type = 0;
  std::string_view word;
  std::string_view url;
  std::string_view property;
};

FirstItem ReadFirstItem(const BYTE* buffer, ULONG size) {
  FirstItem item;
  const size_t offset = RadFirstItemOffset(buffer);
  // If the header does not fit with at least one byte after it, the item is returned empty, with
  // type 0.
  if (offset + kRadItemHeaderSize >= size) return item;
  // The item type is the five bits starting at bit 1 of the header's fourth byte.
  item.type = static_cast<BYTE>((buffer[offset + 3] >> 1) & 0x1F);
  const char* text = reinterpret_cast<const char*>(buffer + offset + kRadItemHeaderSize);
  const char* end = reinterpret_cast<const char*>(buffer + size);
  std::string_view* fields[] = {&item.word, &item.url, &item.property};
  for (std::string_view* field : fields) {
    // The length is capped at the buffer's end, so an unterminated last text stops there. When the
    // end is reached, the remaining fields stay empty.
    const size_t length = strnlen(text, static_cast<size_t>(end - text));
    *field = {text, length};
    text += length + 1;
    if (text >= end) break;
  }
  return item;
}

std::string AnswerTo(const FirstItem& item, std::atomic<ULONG>* nextEventId) {
  // The pre-increment makes the first id 1, and the atomic gives concurrent sends distinct ids.
  if (item.type == kRadItemSubscribe) return "SUBSCRIBED 0 " + std::to_string(++*nextEventId);
  if (item.type == kRadItemCommand && item.property == WideToAnsi(kCredentialsProperty)) {
    const ServerSettings& settings = CurrentServerSettings();
    return "-user " + WideToAnsi(settings.ftpDefaultUser) + " -pwd " + WideToAnsi(settings.ftpDefaultPassword) +
           " -maxmsg 16000 -option 1 -limit 3800";
  }
  return "TRUE";
}

// The answer's data as the TCP link hands it over: bytes for the binary services,
// text for the others.
BSTR AnswerData(ULONG service, const std::string& answer) {
  // The binary services get a byte-length BSTR that holds the raw bytes. Every other service gets
  // the text widened.
  if (service == kLinkServiceMultiSubscription || service == kLinkServiceBinaryCommand)
    return SysAllocStringByteLen(answer.data(), static_cast<UINT>(answer.size()));
  return SysAllocString(AnsiToWide(answer));
}

}  // namespace

HRESULT InstantLink::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid != IID_IUnknown && riid != IID_IAshlink) {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  *ppv = static_cast<IAshlink*>(this);
  // This counts the reference that is handed out through ppv.
  AddRef();
  return S_OK;
}

ULONG InstantLink::Release() {
  const ULONG left = --refs_;
  // The count starts at 1, so the creator's Release is what deletes the object.
  if (left == 0) delete this;
  return left;
}

HRESULT InstantLink::Connect(BSTR, BSTR, ULONG, ULONG, ULONG, ULONG, const LinkInterfacePair* pairs, void*) {
  if (!pairs || !pairs[kLinkMonitorPair].itf) return E_POINTER;
  {
    std::lock_guard<std::mutex> hold(mu_);
    // If the query fails, monitor_ stays null and Connect returns without setting connected_.
    pairs[kLinkMonitorPair].itf->QueryInterface(IID__IAshlinkMonitor,
                                                reinterpret_cast<void**>(monitor_.ReleaseAndGetAddressOf()));
    if (!monitor_) return E_NOINTERFACE;
  }
  connected_.store(true);
  // Report runs after the block ends because it takes mu_ itself, and std::mutex cannot be locked
  // twice by the same thread.
  Report(BRENNIC_CONNECT);
  return S_OK;
}

HRESULT InstantLink::Disconnect() {
  // The flag is cleared and the status reported before the monitor is reset, so the disconnect
  // report still reaches the monitor.
  connected_.store(false);
  Report(BRENNIC_DISCONNECT);
  std::lock_guard<std::mutex> hold(mu_);
  monitor_.Reset();
  return S_OK;
}

void InstantLink::Report(ERCStatus status) {
  ComPtr<_IAshlinkMonitor> monitor;
  {
    std::lock_guard<std::mutex> hold(mu_);
    // The monitor is copied under the lock and called outside it, so Status never runs while mu_
    // is held.
    monitor = monitor_;
  }
  if (!monitor) return;
  FILETIME now;
  CoFileTimeNow(&now);
  monitor->Status(status, &now);
}

HRESULT InstantLink::IsConnected(LONG* connected) {
  if (!connected) return E_POINTER;
  *connected = connected_.load() ? 1 : 0;
  return S_OK;
}

HRESULT InstantLink::Send(ULONG size, BYTE* buffer, ULONG service, RobInParams* in) {
  if (!buffer) return E_POINTER;
  if (size < kRadHeaderSize) return E_INVALIDARG;
  if (!connected_.load()) return E_FAIL;
  // A request without a callback is accepted without an answer.
  if (!in || !in->pCallback) return S_OK;
  ComPtr<_IRobCallback> callback;
  if (FAILED(in->pCallback->QueryInterface(IID__IRobCallback, reinterpret_cast<void**>(callback.ReleaseAndGetAddressOf()))))
    return E_NOINTERFACE;
  RobCompleteData record{};
  VariantInit(&record.data);
  record.data.vt = VT_BSTR;
  record.data.bstrVal = AnswerData(service, AnswerTo(ReadFirstItem(buffer, size), &nextEventId_));
  record.userDef = in->userDef;
  callback->Complete(&record);
  // The record owns the BSTR, and VariantClear frees it once Complete has returned.
  VariantClear(&record.data);
  return S_OK;
}

HRESULT InstantLinkClass::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  *ppv = static_cast<IClassFactory*>(this);
  // There is no AddRef here, because this object's count is constant.
  return S_OK;
}

HRESULT InstantLinkClass::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* link = new (std::nothrow) InstantLink();
  if (!link) return E_OUTOFMEMORY;
  // QueryInterface adds the caller's reference. The Release below then drops the creation
  // reference, so a failed query deletes the link and a successful one leaves the caller holding
  // its only reference.
  const HRESULT hr = link->QueryInterface(riid, ppv);
  link->Release();
  return hr;
}

}  // namespace bench
