#include "session/cookie_table.h"

bool CookieTable::Add(DWORD cookie, DWORD kind, OwnerId owner) {
  CriticalSectionLock lock(cs_);
  return map_.emplace(cookie, Entry{kind, owner}).second;
}

DWORD CookieTable::Find(DWORD cookie) {
  CriticalSectionLock lock(cs_);
  auto it = map_.find(cookie);
  return it == map_.end() ? 0 : it->second.kind;
}

bool CookieTable::Owns(DWORD cookie, OwnerId owner) {
  CriticalSectionLock lock(cs_);
  auto it = map_.find(cookie);
  return it != map_.end() && it->second.owner == owner;
}

bool CookieTable::Remove(DWORD cookie) {
  CriticalSectionLock lock(cs_);
  return map_.erase(cookie) > 0;
}

void CookieTable::Clear() {
  CriticalSectionLock lock(cs_);
  map_.clear();
}
