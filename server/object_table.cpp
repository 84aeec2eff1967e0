/*
 * Keeps key–object pairs in a vector that is searched linearly. The table stores its own copy of
 * each key and holds each object only by a raw pointer. Find compares keys with CompareLocale.
 * Append copies the caller's BSTR before storing it, and RemoveValue matches on the pointer alone.
 */
#include "server/object_table.h"

#include <algorithm>
#include <new>

#include "platform/text_rules.h"

ObjectTable& ObjectTable::Instance() {
  static ObjectTable* table = new ObjectTable();  // never destroyed: threads may outlive main
  return *table;
}

IUnknown* ObjectTable::Find(std::u16string_view key) const {
  for (const Pair& pair : pairs_)
    if (CompareLocale(pair.key.View(), key) == 0) return pair.value;
  return nullptr;
}

HRESULT ObjectTable::Append(BSTR key, IUnknown* value) {
  // The copy is made by length, so the stored key keeps exactly the code units of the caller's
  // BSTR, embedded nulls included.
  CComBSTR copy = CComBSTR::Attach(SysAllocStringLen(key, SysStringLen(key)));
  if (!copy.Get()) return E_OUTOFMEMORY;
  try {
    pairs_.push_back(Pair{std::move(copy), value});
  } catch (const std::bad_alloc&) {
    return E_UNEXPECTED;
  }
  return S_OK;
}

bool ObjectTable::RemoveValue(IUnknown* value) {
  // Pairs are matched by pointer identity, never by key.
  auto found = std::find_if(pairs_.begin(), pairs_.end(), [value](const Pair& pair) { return pair.value == value; });
  if (found == pairs_.end()) return false;
  pairs_.erase(found);
  return true;
}
