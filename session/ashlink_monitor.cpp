/*
 * Implements the monitor's reference counting and interface lookup, and hands the link's reports
 * to the session. Status copies a report into a heap record, takes a reference for it and starts a
 * detached thread. That thread enters the parent gate, calls the session's Status, then frees the
 * record and drops the reference. Event calls the session directly on the link's thread, also
 * inside the gate, so Detach waits for both kinds of call.
 */
#include "session/ashlink_monitor.h"

#include <new>

#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "platform/apartment.h"
#include "platform/thread.h"
#include "session/RobAsyncServer.h"

HRESULT CAshlinkMonitor::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // IUnknown answers with the same pointer as _IAshlinkMonitor, so every IUnknown query yields one
  // identity.
  if (riid == IID__IAshlinkMonitor || riid == IID_IUnknown) {
    *ppv = static_cast<_IAshlinkMonitor*>(this);
  } else if (riid == IID_IAshlinkMonitor) {
    *ppv = static_cast<IAshlinkMonitor*>(this);
  } else if (riid == IID__IRobUnsolicited) {
    *ppv = static_cast<_IRobUnsolicited*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CAshlinkMonitor::AddRef() { return ++refs_; }

ULONG CAshlinkMonitor::Release() {
  const ULONG left = --refs_;
  // `left` is returned rather than refs_, because `this` is gone once the count reaches zero.
  if (left == 0) delete this;
  return left;
}

HRESULT CAshlinkMonitor::Init(LONG* pParent) {
  if (pParent) {
    parent_.Open(reinterpret_cast<CAsyncServer*>(pParent));
  } else {
    Detach();
  }
  return S_OK;
}

HRESULT CAshlinkMonitor::Status(ERCStatus stat, FILETIME* pft) {
  if (!parent_.HasParent()) {
    TraceError("CAshlinkMonitor::Status() parent pointer not initialized 0x%x", TraceAddress(this));
    return S_OK;
  }
  // The time is copied because the link's pointer is not valid after Status returns; a null pft
  // gives a zeroed FILETIME.
  auto* record = new (std::nothrow) StatusRecord{this, stat, pft ? *pft : FILETIME{}};
  if (!record) {
    TraceError("CAshlinkMonitor::Status() error allocate 0x%x", TraceAddress(this));
    return S_OK;
  }
  AddRef();  // the record's; the status thread releases it
  HANDLE thread = BeginThread(&CAshlinkMonitor::ExecuteStatus, record, nullptr);
  if (!thread) {
    TraceError("CAshlinkMonitor::Status() error start thread 0x%x", TraceAddress(this));
    // A thread that cannot start loses the report; the record and its reference are given back.
    delete record;
    Release();
    return S_OK;
  }
  // Nobody joins the status thread; it ends on its own.
  CloseHandle(thread);
  return S_OK;
}

// Runs on the link's thread, inside the parent gate, so that teardown waits for it.
// Like Status, a report without a parent is traced and swallowed.
HRESULT CAshlinkMonitor::Event(ULONG service, LONG length, BYTE* ram) {
  CAsyncServer* session = parent_.Enter();
  if (!session) {
    TraceError("CAshlinkMonitor::Event() parent pointer not initialized 0x%x", TraceAddress(this));
    return S_OK;
  }
  HRESULT hr = S_OK;
  try {
    hr = session->Event(service, length, ram);
  } catch (...) {
    TraceError("CAshlinkMonitor::Event exception");
  }
  parent_.Leave();
  return hr;
}

void CAshlinkMonitor::Detach() { parent_.Close(); }

// Thread body of one status report; owns the record.
unsigned CAshlinkMonitor::ExecuteStatus(void* arg) {
  auto* record = static_cast<StatusRecord*>(arg);
  CAshlinkMonitor* monitor = record->monitor;
  // On COM failure the report is dropped, but the record and reference are still freed.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    TraceError("RobBrennicServer::ExecuteStatus CoInitializeEx");
  } else {
    monitor->RunStatus(*record);
    CoUninitialize();
  }
  delete record;
  monitor->Release();
  return 0;
}

void CAshlinkMonitor::RunStatus(const StatusRecord& record) {
  CAsyncServer* session = parent_.Enter();
  // Enter counted nothing, so there is no Leave to call.
  if (!session) return;  // detached while this report was on its way
  FILETIME time = record.time;
  try {
    session->Status(record.stat, &time);
  } catch (...) {
    TraceError("RobBrennicServer::ExecuteStatus exception calling a-thread");
  }
  parent_.Leave();
}
