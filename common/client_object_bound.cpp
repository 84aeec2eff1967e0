/*
 * Counts each client connection's live objects of one kind against a bound read from the server
 * settings at every take; the quota and the set of already refused owners change together under
 * lock_.
 */
#include "common/client_object_bound.h"

#include "common/status_codes.h"
#include "common/trace.h"

ClientObjectBound::ClientObjectBound(const char* kind, const char* setting, DWORD ServerSettings::*bound)
    : kind_(kind), setting_(setting), bound_(bound) {}

HRESULT ClientObjectBound::TakeForCaller(OwnerId* owner) {
  *owner = CurrentCallOwner();
  const size_t bound = CurrentServerSettings().*bound_;
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (quota_.TryTake(*owner, bound)) return S_OK;
    // Only the first refusal since the owner was last below its bound is traced, and the trace
    // runs after the lock is left.
    first = refused_.insert(*owner).second;
  }
  if (first) TraceRefusal(*owner, bound);
  return ROB_E_CLIENT_BOUND;
}

void ClientObjectBound::Give(OwnerId owner) {
  std::lock_guard<std::mutex> hold(lock_);
  quota_.Give(owner);
  refused_.erase(owner);  // below its bound again
}

void ClientObjectBound::TraceRefusal(OwnerId owner, size_t bound) const {
  const CallContext* context = CoGetCallContext();
  TraceError("rpc client connection %llu (process %d) may make at most %zu %s (%s); refused",
             static_cast<unsigned long long>(owner), context ? static_cast<int>(context->Caller().pid) : 0, bound,
             kind_, setting_);
}
