#include "eventdb/db_subscriber.h"

namespace {

// The client's sink as an _IRobObjectEvents; null when there is none. The query runs
// client code, so it is guarded like any call into a client.
ComPtr<_IRobObjectEvents> QuerySink(IUnknown* pSink) {
  ComPtr<_IRobObjectEvents> sink;
  if (!pSink) return sink;
  try {
    if (FAILED(ComPtr<IUnknown>(pSink).As(IID__IRobObjectEvents, &sink))) sink.Reset();
  } catch (...) {
    // Whatever a throwing query left in the pointer was not handed over properly:
    // drop it without a Release (a leaked reference at worst, never one too many).
    sink.Detach();
  }
  return sink;
}

}  // namespace

CDbSubscriber::CDbSubscriber(const RobEventParams& ev, DWORD filter, DWORD cookie)
    : pSink_(ev.pSink),
      sink_(QuerySink(ev.pSink)),
      iid_(ev.riid ? *ev.riid : GUID_NULL),
      subscriptionType_(ev.subscriptionType),
      pollTime_(ev.pollTime),
      userDef_(ev.userDef),
      containData_(ev.containData),
      filter_(filter),
      cookie_(cookie),
      hasIid_(ev.riid != nullptr),
      dirty_((filter & kFilterStartDirty) != 0) {}

RobEventParams CDbSubscriber::EventParams() const {
  // The record's own copy of the interface id; callers only read through it.
  return RobEventParams{hasIid_ ? const_cast<IID*>(&iid_) : nullptr, pSink_, subscriptionType_, pollTime_, userDef_,
                        containData_};
}
