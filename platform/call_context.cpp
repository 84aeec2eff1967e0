/*
 * Keeps a thread-local pointer to the context of the call this thread serves. ScopedCallContext
 * swaps its context in and puts the previous pointer back when its scope ends, so nested scopes
 * unwind in order.
 */
#include "platform/call_context.h"

#include <unistd.h>

#include <algorithm>

namespace {

thread_local CallContext* t_context = nullptr;

}  // namespace

bool CallerIdentity::InGroup(gid_t wanted) const {
  return gid == wanted || std::find(groups.begin(), groups.end(), wanted) != groups.end();
}

CallContext::CallContext(const CallerIdentity& caller, std::vector<int> descriptors)
    : caller_(caller), descriptors_(std::move(descriptors)) {}

CallContext::~CallContext() {
  // Only descriptors from next_ onward are still owned here; those already returned by
  // TakeDescriptor belong to whoever took them.
  for (std::size_t i = next_; i < descriptors_.size(); ++i) ::close(descriptors_[i]);
}

int CallContext::TakeDescriptor() { return next_ < descriptors_.size() ? descriptors_[next_++] : -1; }

CallContext* CoGetCallContext() { return t_context; }

OwnerId CurrentCallOwner() { return t_context ? t_context->Caller().connection : kInProcessOwner; }

ScopedCallContext::ScopedCallContext(CallContext* context) : outer_(t_context) { t_context = context; }

ScopedCallContext::~ScopedCallContext() { t_context = outer_; }
