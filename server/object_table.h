// The object table: one per process, from a controller's upper-cased system id to its
// server object, so that every client of one controller shares one object.
//
// The table holds no reference on its objects; an object takes itself out before it
// goes (its final release), and the factory treats an object whose last reference has
// gone as absent. Keys compare with CompareLocale (equal when the code units are
// equal); lookups are linear in table order and removal keeps the order of the rest.
//
// Every call is made with ProcessLock() held; the table has no lock of its own.
#pragma once

#include <string_view>
#include <vector>

#include "platform/bstr.h"
#include "platform/hresult.h"
#include "platform/unknown.h"

class ObjectTable {
 public:
  static ObjectTable& Instance();

  // The value of the first pair whose key equals `key`; null when there is none.
  IUnknown* Find(std::u16string_view key) const;
  // Appends (a copy of key, value). E_OUTOFMEMORY when the key cannot be copied,
  // E_UNEXPECTED when the pair cannot be appended.
  HRESULT Append(BSTR key, IUnknown* value);
  // Removes the first pair whose value is `value`; false when there is none.
  bool RemoveValue(IUnknown* value);
  size_t Size() const { return pairs_.size(); }
  // Frees every key (process end).
  void Clear() { pairs_.clear(); }

 private:
  struct Pair {
    CComBSTR key;
    IUnknown* value;  // not owning
  };
  std::vector<Pair> pairs_;
};
