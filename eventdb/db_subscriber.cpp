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
    : params_(ev),
      hasIid_(ev.riid != nullptr),
      iid_(ev.riid ? *ev.riid : GUID_NULL),
      filter_(filter),
      cookie_(cookie),
      sink_(QuerySink(ev.pSink)),
      dirty_((filter & kFilterStartDirty) != 0) {
  params_.riid = nullptr;
}

RobEventParams CDbSubscriber::EventParams() const {
  RobEventParams ev = params_;
  // The record's own copy; callers only read through it.
  ev.riid = hasIid_ ? const_cast<IID*>(&iid_) : nullptr;
  return ev;
}
