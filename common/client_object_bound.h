// ClientObjectBound: the objects of one kind (scanners, server objects) that each
// client connection made and that still exist, against the bound the server's
// settings give for that kind (read at every take: a connection above a lowered
// bound keeps its objects and makes no more until it is below it). An object takes its maker's share before anything of
// it is made and gives it back when it is destroyed, so a client that lets go of its
// objects can make new ones; what callers in this process make is never counted.
//
// A refusal is traced once per connection: again only after the connection's count
// has dropped below the bound (one of its objects went) and it reaches the bound
// anew. Only connections at their bound are remembered, so nothing is kept for a
// connection that holds none.
//
// Threads: any. Its own mutex is taken before OwnerQuota's; no other lock is taken
// under it, and the refusal is traced after it is left.
#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_set>

#include "common/owner_quota.h"
#include "common/server_settings.h"
#include "platform/call_context.h"
#include "platform/hresult.h"

class ClientObjectBound {
 public:
  // kind: what is counted, plural ("scanners"); setting: the name of the setting
  // that gives the bound, for the trace line; bound: that setting.
  ClientObjectBound(const char* kind, const char* setting, DWORD ServerSettings::*bound);

  // One more object for the caller of the call this thread serves: S_OK with its
  // owner in *owner (to be given back when the object is destroyed), or
  // ROB_E_CLIENT_BOUND when that caller's connection holds its bound already.
  HRESULT TakeForCaller(OwnerId* owner);
  // One of owner's objects has been destroyed.
  void Give(OwnerId owner);

 private:
  // The error line for the first refusal of the caller (owner) at bound.
  void TraceRefusal(OwnerId owner, size_t bound) const;

  const char* const kind_;
  const char* const setting_;
  DWORD ServerSettings::*const bound_;
  std::mutex lock_;  // guards the pair (quota_, refused_)
  OwnerQuota quota_{0};  // every take gives the bound in force
  std::unordered_set<OwnerId> refused_;  // owners at their bound whose refusal was traced
};
