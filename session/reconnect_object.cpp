/*
 * Turns the scanner's text reports into messages for the session worker. OnChange parses the
 * report's three numbers while holding the object's lock. HandleReport then filters on the
 * session's state, its scanner id and the process-wide lost flag, and Queue copies the numbers
 * into a session message. Init and Detach take the same lock, so the session pointer changes only
 * while no report is being handled.
 */
#include "session/reconnect_object.h"

#include <limits>
#include <new>

#include "common/error_text.h"
#include "common/module_lock.h"
#include "common/trace.h"
#include "components/orrin.h"
#include "platform/variant.h"
#include "session/RobAsyncServer.h"

namespace {

std::atomic<bool> g_scannerLost{false};

// One number of a report at `pos`: an optional sign, decimal digits, then ';'.
// Moves pos past the ';'.
std::optional<LONG> ParseField(std::u16string_view text, size_t& pos) {
  bool negative = false;
  // The sign is read before the digits; a sign with no digit after it is refused below.
  if (pos < text.size() && (text[pos] == u'+' || text[pos] == u'-')) negative = text[pos++] == u'-';
  const size_t firstDigit = pos;
  // Accumulated as a negative value, which reaches INT32_MIN without overflowing.
  long long value = 0;
  constexpr long long kLowest = std::numeric_limits<LONG>::min();
  while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') {
    // Each digit is subtracted, and the loop stops as soon as the value passes the LONG minimum,
    // so the long long never grows far. For example, "2147483648;" ends at exactly the minimum.
    value = value * 10 - (text[pos++] - u'0');
    if (value < kLowest) return std::nullopt;
  }
  if (pos == firstDigit || pos >= text.size() || text[pos] != u';') return std::nullopt;
  ++pos;
  // Only a negative number may equal the minimum: "-2147483648;" gives -2147483648, while
  // "2147483648;" is refused here because its negation does not fit.
  if (!negative && value == kLowest) return std::nullopt;
  return static_cast<LONG>(negative ? value : -value);
}

}  // namespace

bool ScannerLostFlag() { return g_scannerLost.load(); }
void SetScannerLostFlag(bool lost) { g_scannerLost.store(lost); }

std::optional<ScannerReport> ParseScannerReport(std::u16string_view text) {
  // The three calls share pos, so each field starts right after the previous ';'. For example,
  // "5;2;0;x" gives 5, 2 and 0.
  size_t pos = 0;
  std::optional<LONG> id = ParseField(text, pos);
  if (!id) return std::nullopt;
  std::optional<LONG> kind = ParseField(text, pos);
  if (!kind) return std::nullopt;
  std::optional<LONG> third = ParseField(text, pos);
  if (!third) return std::nullopt;
  return ScannerReport{*id, *kind, *third};
}

CReconnectObject::CReconnectObject() { LockModule(); }

CReconnectObject::~CReconnectObject() { UnlockModule(); }

ComPtr<CReconnectObject> CReconnectObject::Create() {
  // refs_ starts at 1, so Attach takes over that reference without another AddRef.
  return ComPtr<CReconnectObject>::Attach(new (std::nothrow) CReconnectObject());
}

HRESULT CReconnectObject::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IReconnectObject) {
    *ppv = static_cast<IReconnectObject*>(this);
  } else if (riid == IID__IRobObjectEvents) {
    *ppv = static_cast<_IRobObjectEvents*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CReconnectObject::AddRef() { return ++refs_; }

ULONG CReconnectObject::Release() {
  const ULONG left = --refs_;
  // left is read before the delete, so nothing touches the object afterwards.
  if (left == 0) delete this;
  return left;
}

HRESULT CReconnectObject::Reconnect() { return E_NOTIMPL; }

HRESULT CReconnectObject::Init(LONG* pif) {
  CriticalSectionLock hold(sessionLock_);
  session_ = reinterpret_cast<CAsyncServer*>(pif);
  return S_OK;
}

void CReconnectObject::Detach() {
  CriticalSectionLock hold(sessionLock_);
  session_ = nullptr;
}

HRESULT CReconnectObject::OnChange(RobEventData* pData) {
  CriticalSectionLock hold(sessionLock_);
  // The detached check comes first: after Detach every report gets E_FAIL, even a null one.
  if (!session_) return E_FAIL;
  if (!pData) return E_POINTER;
  if (pData->data.vt != VT_BSTR) {
    TraceError("BrennicServer.CReconnectObject::OnChange. Invalid argument type.");
    return E_INVALIDARG;
  }
  BSTR text = pData->data.bstrVal;
  std::optional<ScannerReport> report = ParseScannerReport({text ? text : u"", SysStringLen(text)});
  if (!report) {
    ReleaseErrorTrace(ROB_SOURCE_PATH, "BrennicServer.CReconnectObject::OnChange Invalid argument.");
    return E_INVALIDARG;
  }
  return HandleReport(session_, *report);
}

HRESULT CReconnectObject::HandleReport(CAsyncServer* session, const ScannerReport& report) {
  switch (report.kind) {
    case kOrrinControllerFound:
      // The scanner id is not compared: a controller may come back under a new id,
      // and the worker checks the system id before it acts.
      if (session->State() != sNetscanWait && !ScannerLostFlag()) return S_OK;
      SetScannerLostFlag(false);
      return Queue(session, CAS_NETSCAN_GOT_CONNECTION, report);
    case kOrrinControllerLost:
    case kOrrinControllerGone:
      // Lost reports for another scanner id are ignored: id 7 against a session's 3 gives S_OK and
      // queues nothing.
      if (static_cast<DWORD>(report.scannerId) != session->ScannerId()) return S_OK;
      SetScannerLostFlag(true);
      return Queue(session, CAS_NETSCAN_LOST_CONNECTION, report);
    default:
      TraceError("CReconnectObject::OnChange non known event from netscan %d", static_cast<int>(report.kind));
      return E_INVALIDARG;
  }
}

HRESULT CReconnectObject::Queue(CAsyncServer* session, DWORD code, const ScannerReport& report) {
  std::unique_ptr<CommandMessage> msg = NewSessionMessage(code);
  msg->valueA = static_cast<DWORD>(report.third);
  msg->valueB = static_cast<DWORD>(report.scannerId);
  msg->valueC = static_cast<DWORD>(report.kind);
  HRESULT hr = session->InsertAlways(std::move(msg));
  if (FAILED(hr)) TraceError("CReconnectObject::OnChange InsertMsg hr=0x%x", hr);
  return hr;
}
