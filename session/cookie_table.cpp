/*
 * Maps each cookie to its kind and owner. Every method holds cs_ for its whole run, so callers on
 * any thread see one consistent map.
 */
#include "session/cookie_table.h"

bool CookieTable::Add(DWORD cookie, DWORD kind, OwnerId owner) {
  CriticalSectionLock lock(cs_);
  return map_.emplace(cookie, Entry{kind, owner}).second;
}

// The kinds in use are 1 and 4, so 0 cannot be mistaken for a known cookie.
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

std::vector<CookieTable::Taken> CookieTable::TakeAllOf(OwnerId owner) {
  CriticalSectionLock lock(cs_);
  std::vector<Taken> taken;
  // erase returns the next iterator, so the loop steps on by itself only when it keeps an entry;
  // the map's ordering makes the result ascending.
  for (auto it = map_.begin(); it != map_.end();) {
    if (it->second.owner != owner) {
      ++it;
      continue;
    }
    taken.push_back(Taken{it->first, it->second.kind});
    it = map_.erase(it);
  }
  return taken;
}

void CookieTable::Clear() {
  CriticalSectionLock lock(cs_);
  map_.clear();
}
