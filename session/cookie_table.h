// The session's cookie table: which kind of subscription a cookie names. Shared by
// the connection-state subscription (kind 4) and the event subscriptions (kind 1).
#pragma once

#include <map>

#include "platform/critical_section.h"
#include "platform/win_types.h"

class CookieTable {
 public:
  static constexpr DWORD kEventSubscription = 1;
  static constexpr DWORD kConnectionState = 4;

  // False when the cookie is already there (the entry is left as it was).
  bool Add(DWORD cookie, DWORD kind);
  // The kind, or 0 when the cookie is unknown.
  DWORD Find(DWORD cookie);
  bool Remove(DWORD cookie);
  void Clear();

 private:
  CriticalSection cs_;  // guards map_
  std::map<DWORD, DWORD> map_;
};
