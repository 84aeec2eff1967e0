// FakeOrrin: a network scanner for tests (IOrrin, IOrrinLookup, IOrrinSubscribe).
// The test fills its table of controllers; lookups answer from it, every operation
// can be scripted to fail, and Subscribe keeps each sink (with a reference) until
// Unsubscribe or destruction. The Notify methods call every subscribed sink's
// OnChange on the scanner's own thread and return what the sinks answered.
#pragma once

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "components/orrin.h"
#include "fakes/com_object.h"
#include "fakes/delivery_thread.h"
#include "fakes/fake_calls.h"

enum class OrrinOp {
  Refresh,
  RefreshForID,
  GetCount,
  GetIdByIndex,
  GetIdFromSystemID,
  GetIdFromAddress,
  IsCtrlValid,
  GetCtrlAddress,
  GetCtrlName,
  GetLastSeen,
  GetSystemID,
  GetCtrlVersionText,
  GetCtrlInfo,
  GetIdFromName,
  GetCommPortNumber,
  Subscribe,
  Unsubscribe,
  kCount
};

// One controller the scanner knows. Port 0: the controller reported none.
struct OrrinController {
  std::u16string sysid = {};
  std::u16string address = {};
  ULONG port = 0;
  ULONG major = 0;
  ULONG minor = 0;
  std::u16string name = {};  // empty: the system id stands in
  bool valid = true;
};

struct OrrinSubscription {
  ULONG cookie = 0;
  IID riid{};           // as passed (GUID_NULL when riid was null)
  ULONG subscriptionType = 0;
  ULONG userDef = 0;
  RobContainData containData = RobContainData::Data;
};

class FakeOrrin : public ComObject<IOrrin, IOrrinLookup, IOrrinSubscribe> {
 public:
  FakeOrrin() = default;

  // IOrrin
  HRESULT Refresh() override;
  HRESULT RefreshForID(ULONG id) override;
  // IOrrinLookup
  HRESULT GetCount(ULONG* count) override;
  HRESULT GetIdByIndex(ULONG index, ULONG* id) override;
  HRESULT GetIdFromSystemID(BSTR sysid, ULONG* id) override;
  HRESULT GetIdFromAddress(BSTR address, ULONG* id) override;
  HRESULT IsCtrlValid(ULONG id, LONG* valid) override;
  HRESULT GetCtrlAddress(ULONG id, BSTR* address) override;
  HRESULT GetCtrlName(ULONG id, BSTR* name) override;
  HRESULT GetLastSeen(ULONG id, FILETIME* time) override;
  HRESULT GetSystemID(ULONG id, BSTR* sysid) override;
  HRESULT GetCtrlVersionText(ULONG id, BSTR* text) override;
  HRESULT GetCtrlInfo(ULONG id, ULONG* major, ULONG* minor) override;
  HRESULT GetIdFromName(BSTR name, ULONG* id) override;
  HRESULT GetCommPortNumber(ULONG id, ULONG* port) override;
  // IOrrinSubscribe
  HRESULT Subscribe(RobEventParams* sink, ULONG* cookie) override;
  HRESULT Unsubscribe(ULONG cookie) override;

  // --- Test side ------------------------------------------------------------------
  // Counts, waits and scripted results per operation. A scripted failure is
  // returned before the operation does anything.
  FakeCalls<OrrinOp>& Calls() { return calls_; }
  // Adds or replaces the controller with scanner id `id` (ids are never 0).
  void SetController(ULONG id, OrrinController controller);
  void RemoveController(ULONG id);
  // The scanner ids RefreshForID was called with, in order.
  std::vector<ULONG> RefreshedIds() const;
  std::vector<OrrinSubscription> Subscriptions() const;

  // OnChange on every sink with VT_BSTR "id;kind;third;". Returns the first failure
  // a sink answered (E_UNEXPECTED for one that threw), S_OK when all succeeded,
  // E_UNEXPECTED when there is no sink.
  HRESULT NotifyChange(ULONG id, LONG kind, LONG third);
  // As NotifyChange with any text.
  HRESULT NotifyText(const std::u16string& text);
  // As NotifyChange with a VT_EMPTY variant (a report that is not text).
  HRESULT NotifyEmpty();
  std::thread::id DeliveryThreadId() const { return delivery_.Id(); }

 protected:
  ~FakeOrrin() override;

 private:
  struct Sink {
    OrrinSubscription subscription;
    ComPtr<_IRobObjectEvents> events;
  };
  // Runs a lookup of one controller: the scripted result first, then E_POINTER
  // for a missing out parameter, then E_INVALIDARG for an unknown id.
  template <class F>
  HRESULT Lookup(OrrinOp op, ULONG id, bool outGiven, F&& answer);
  // Runs a search by text: S_OK with 0 when no controller matches.
  template <class Match>
  HRESULT Find(OrrinOp op, ULONG* id, Match&& match);
  HRESULT Notify(const VARIANT& data);

  FakeCalls<OrrinOp> calls_;
  // Guarded by calls_'s lock.
  std::map<ULONG, OrrinController> controllers_;
  std::vector<ULONG> refreshed_;
  std::vector<Sink> sinks_;
  ULONG nextCookie_ = 1;
  // Last member: stopped first.
  DeliveryThread delivery_;
};
