// CReconnectObject: the network scanner's sink of one session. The scanner calls
// OnChange on threads of its own with "%d;%d;%d;" reports (scanner id, kind, a third
// value carried along); the object only reads the session's state and scanner id and
// queues CAS_NETSCAN_GOT_CONNECTION or CAS_NETSCAN_LOST_CONNECTION for the worker.
//
// Lifetime: the scanner holds the object through its subscription and may call it
// while the session is being torn down. The session therefore calls Detach before it
// goes away; after Detach no OnChange is inside the session and none enters it again.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>

#include "idl/rob_client_callbacks.h"
#include "idl/rob_reconnect.h"
#include "platform/critical_section.h"
#include "platform/unknown.h"

class CAsyncServer;

// The process-wide scanner-lost flag, shared by every session: set when the scanner
// reports this session's controller lost, cleared by the next report of a controller
// found. Lives as long as the process.
bool ScannerLostFlag();
void SetScannerLostFlag(bool lost);

// The three numbers of a scanner report.
struct ScannerReport {
  LONG scannerId;
  LONG kind;
  LONG third;
};

// Parses "%d;%d;%d;" strictly: each number is an optional '+' or '-' and at least
// one decimal digit, within the signed 32-bit range, and is followed directly by ';'.
// No white space anywhere. Anything after the third ';' is ignored (the scanner may
// add fields). Empty when the text does not match.
std::optional<ScannerReport> ParseScannerReport(std::u16string_view text);

class CReconnectObject final : public IReconnectObject, public _IRobObjectEvents {
 public:
  // A new object, not yet Init'ed; null when memory runs out. The session keeps this
  // reference (it calls Detach at teardown) and hands the interfaces to the scanner.
  static ComPtr<CReconnectObject> Create();

  // IUnknown: IUnknown and IReconnectObject give the IReconnectObject face.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IReconnectObject.
  HRESULT Reconnect() override;     // E_NOTIMPL
  HRESULT Init(LONG* pif) override;  // pif: the owning CAsyncServer

  // _IRobObjectEvents: one scanner report (any thread).
  HRESULT OnChange(RobEventData* pData) override;

  // Forgets the session. Returns once no OnChange is inside the session; later
  // reports get E_FAIL. The session calls it in its teardown.
  void Detach();

 private:
  // Holds a module lock while it lives: the process serves as long as one is left.
  CReconnectObject();
  ~CReconnectObject();

  HRESULT HandleReport(CAsyncServer* session, const ScannerReport& report);
  static HRESULT Queue(CAsyncServer* session, DWORD code, const ScannerReport& report);

  std::atomic<ULONG> refs_{1};
  // Held while OnChange uses the session (it only reads and queues, never waits),
  // so that Detach can tell when no call is inside.
  CriticalSection sessionLock_;
  CAsyncServer* session_ = nullptr;
};
