// CAshlinkMonitor: the small COM object through which the controller link reports to
// its session. The session makes one at construction, Inits it with itself and hands
// its _IAshlinkMonitor and _IRobUnsolicited to the link at connect time; the link may
// hold them as long as it likes and calls them on threads of its own.
//
// Status reports never hold up the link: each runs on a short-lived detached thread
// that calls the session's Status. Such a thread may still be running when the
// session goes away, so the parent pointer sits behind a ParentGate: the session
// calls Detach() at teardown, which closes the gate and waits until no status thread
// is inside the session; threads that come later find no parent and end quietly.
// The session holds only the IAshlinkMonitor interface, so Init(nullptr) detaches too:
// the session's teardown calls it before anything a status report uses goes away.
// Every status thread holds a reference on the monitor, so the monitor itself
// outlives them all.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "idl/rob_link_monitor.h"
#include "idl/rob_types.h"

class CAsyncServer;

// The parent of the monitor, with the count of calls currently inside it.
// Enter/Leave bracket one call; Close clears the parent and waits until the calls
// that had entered have left. Any thread; Close must not be called from inside a
// bracketed call.
class ParentGate {
 public:
  void Open(CAsyncServer* parent) {
    std::lock_guard<std::mutex> hold(mu_);
    parent_ = parent;
  }
  // The parent, with the call counted; null when there is none (nothing to Leave).
  CAsyncServer* Enter() {
    std::lock_guard<std::mutex> hold(mu_);
    if (parent_) ++inCall_;
    return parent_;
  }
  void Leave() {
    std::lock_guard<std::mutex> hold(mu_);
    if (--inCall_ == 0) idle_.notify_all();
  }
  void Close() {
    std::unique_lock<std::mutex> hold(mu_);
    parent_ = nullptr;
    idle_.wait(hold, [this] { return inCall_ == 0; });
  }
  bool HasParent() {
    std::lock_guard<std::mutex> hold(mu_);
    return parent_ != nullptr;
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  CAsyncServer* parent_ = nullptr;  // guarded by mu_
  int inCall_ = 0;                  // guarded by mu_
};

class CAshlinkMonitor final : public _IAshlinkMonitor, public IAshlinkMonitor, public _IRobUnsolicited {
 public:
  // Made with one reference, which the creator owns.
  CAshlinkMonitor() = default;
  CAshlinkMonitor(const CAshlinkMonitor&) = delete;
  CAshlinkMonitor& operator=(const CAshlinkMonitor&) = delete;

  // IUnknown (shared by the three interfaces). IUnknown answers with _IAshlinkMonitor.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IAshlinkMonitor: pParent carries the owning CAsyncServer's address; null detaches.
  HRESULT Init(LONG* pParent) override;
  // _IAshlinkMonitor: queues the report on a thread of its own; always S_OK.
  HRESULT Status(ERCStatus stat, FILETIME* pft) override;
  // _IRobUnsolicited: the session's Event, with its result.
  HRESULT Event(ULONG service, LONG length, BYTE* ram) override;

  // Session teardown: no report reaches the session after this returns.
  void Detach();

 private:
  struct StatusRecord {
    CAshlinkMonitor* monitor;  // referenced for the life of the record
    ERCStatus stat;
    FILETIME time;
  };

  ~CAshlinkMonitor() = default;
  static unsigned ExecuteStatus(void* arg);
  void RunStatus(const StatusRecord& record);

  std::atomic<ULONG> refs_{1};
  ParentGate parent_;
};
