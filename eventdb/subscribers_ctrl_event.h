// CSubscribersCtrlEvent: the clients of one session that subscribed to the
// controller's connection state. The session owns one for its whole life; the worker
// thread adds, removes and notifies, and the session empties it at teardown.
//
// Every operation takes the list's lock, and the calls into clients are made with it
// held (the worker is the only caller in practice, and the lock is re-entrant, so a
// client that subscribes or unsubscribes from inside its OnChange on the same thread
// does not deadlock). Count alone takes no lock: it reads the size that Add, Remove and
// RemoveAll publish under it, so that a reader on another thread never waits for a
// client's call. A client call is guarded: a throwing client is traced and its
// call counts as failed with E_FAIL.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>

#include "idl/rob_client_callbacks.h"
#include "idl/rob_types.h"
#include "platform/critical_section.h"
#include "platform/unknown.h"

class CSubscribersCtrlEvent {
 public:
  // InvokeAll drops at most this many failed clients per call.
  static constexpr size_t kMaxDroppedPerCall = 10;

  CSubscribersCtrlEvent() = default;
  ~CSubscribersCtrlEvent();
  CSubscribersCtrlEvent(const CSubscribersCtrlEvent&) = delete;
  CSubscribersCtrlEvent& operator=(const CSubscribersCtrlEvent&) = delete;

  // Appends a subscriber under `cookie` (the session's cookie table keeps cookies
  // unique). false when ev or its pSink is null, when pSink is not an
  // _IRobObjectEvents, or when memory runs out.
  bool Add(const RobEventParams* ev, DWORD cookie);
  // Releases and removes the subscriber of `cookie`; false when there is none.
  bool Remove(DWORD cookie);
  // Releases every subscriber (session teardown).
  void RemoveAll();
  // Tells the subscriber of `cookie` the connection state right after it subscribed:
  // OnChange with `status`, `text` (not copied), event id 0 and the current time.
  // E_FAIL on an empty list, E_INVALIDARG for an unknown cookie.
  HRESULT InvokeClientCallback(HRESULT status, BSTR text, DWORD cookie);
  // Tells every subscriber, in order, about link status `code` (an ERCStatus value)
  // at `time` (null: now). Clients whose call failed with a facility-RPC result (gone) are
  // dropped afterwards. Always true.
  bool InvokeAll(DWORD code, FILETIME* time);

  // Any thread, without the lock.
  size_t Count() const { return count_.load(); }

 private:
  struct Entry {
    DWORD cookie;
    RobEventParams params;  // params.riid points at iid (or is null)
    IID iid;
    ComPtr<_IRobObjectEvents> sink;
  };

  mutable CriticalSection lock_;
  std::list<Entry> entries_;  // insertion order; a list so that params.riid stays put
  std::atomic<size_t> count_{0};  // entries_.size(), written under lock_
};
