#include "platform/event.h"

#include <new>

#include "platform/kernel_object.h"

namespace {

class EventObject final : public SignalObject {
 public:
  EventObject(bool manualReset, bool initialState) : SignalObject(manualReset, initialState) {}
};

// Null for a null handle or one that names something other than an event (a thread
// handle must not be set or reset from outside).
EventObject* AsEvent(HANDLE h) { return dynamic_cast<EventObject*>(h); }

}  // namespace

HANDLE CreateEvent(bool manualReset, bool initialState) {
  return new (std::nothrow) EventObject(manualReset, initialState);
}

BOOL SetEvent(HANDLE h) {
  EventObject* e = AsEvent(h);
  if (e == nullptr) return FALSE;
  e->Signal();
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  EventObject* e = AsEvent(h);
  if (e == nullptr) return FALSE;
  e->Reset();
  return TRUE;
}
