// The session's cookie table: which kind of subscription a cookie names, and whose it
// is. Shared by the connection-state subscription (kind 4) and the event subscriptions
// (kind 1). Cookies are counted up, so anyone can guess one: a cookie belongs to the
// owner (the client's connection) that subscribed, and only that owner may end it.
#pragma once

#include <map>
#include <vector>

#include "platform/call_context.h"
#include "platform/critical_section.h"
#include "platform/win_types.h"

class CookieTable {
 public:
  static constexpr DWORD kEventSubscription = 1;
  static constexpr DWORD kConnectionState = 4;

  // False when the cookie is already there (the entry is left as it was).
  bool Add(DWORD cookie, DWORD kind, OwnerId owner);
  // The kind, or 0 when the cookie is unknown.
  DWORD Find(DWORD cookie);
  // Whether the cookie is there and owner's.
  bool Owns(DWORD cookie, OwnerId owner);
  bool Remove(DWORD cookie);
  // Takes owner's cookies out of the table: each with its kind, in ascending order.
  struct Taken {
    DWORD cookie;
    DWORD kind;
  };
  std::vector<Taken> TakeAllOf(OwnerId owner);
  void Clear();

 private:
  struct Entry {
    DWORD kind;
    OwnerId owner;
  };
  CriticalSection cs_;  // guards map_
  std::map<DWORD, Entry> map_;
};
