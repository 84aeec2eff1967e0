// BSTR: a counted UTF-16 string. The pointer addresses the first code unit; the
// 4 bytes before it hold the length in bytes, and two zero bytes follow the last
// byte. A null BSTR is a valid empty string everywhere a length is tested.
// Byte strings (SysAllocStringByteLen) may have an odd length and embedded zeros.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/win_types.h"

using BSTR = OLECHAR*;

BSTR SysAllocString(const OLECHAR* s);                   // null in, null out
BSTR SysAllocStringLen(const OLECHAR* s, UINT len);      // s may be null: zero-filled
BSTR SysAllocStringByteLen(const char* s, UINT bytes);   // s may be null: zero-filled
UINT SysStringLen(BSTR s);                               // code units (bytes / 2)
UINT SysStringByteLen(BSTR s);                           // bytes
void SysFreeString(BSTR s);                              // null is fine

// Convenience constructors from standard strings (no conversion of units).
BSTR SysAllocString(std::u16string_view s);

// For tests of the out-of-memory paths: while it lives, the allocations of exactly
// `bytes` bytes that this thread makes fail as if memory had run out, after the
// first `skip` of them. Other threads and other sizes are not touched.
class ScopedBstrAllocationFailure {
 public:
  explicit ScopedBstrAllocationFailure(UINT bytes, unsigned skip = 0);
  ~ScopedBstrAllocationFailure();
  ScopedBstrAllocationFailure(const ScopedBstrAllocationFailure&) = delete;
  ScopedBstrAllocationFailure& operator=(const ScopedBstrAllocationFailure&) = delete;
};

// Owns one BSTR; frees it on destruction.
class CComBSTR {
 public:
  CComBSTR() = default;
  explicit CComBSTR(const OLECHAR* s) : s_(SysAllocString(s)) {}
  explicit CComBSTR(std::u16string_view s) : s_(SysAllocString(s)) {}
  CComBSTR(const CComBSTR& o) : s_(o.Copy()) {}
  CComBSTR(CComBSTR&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  ~CComBSTR() { SysFreeString(s_); }
  CComBSTR& operator=(CComBSTR o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }

  static CComBSTR Attach(BSTR s) {
    CComBSTR b;
    b.s_ = s;
    return b;
  }
  BSTR Detach() { return std::exchange(s_, nullptr); }
  // A new BSTR with the same bytes (byte length kept, odd or not).
  BSTR Copy() const;
  void Empty() { SysFreeString(std::exchange(s_, nullptr)); }
  // For [out] parameters: frees the current string first.
  BSTR* operator&() {
    Empty();
    return &s_;
  }

  BSTR Get() const { return s_; }
  operator BSTR() const { return s_; }
  UINT Length() const { return SysStringLen(s_); }
  UINT ByteLength() const { return SysStringByteLen(s_); }
  std::u16string_view View() const { return {s_ ? s_ : u"", Length()}; }

 private:
  BSTR s_ = nullptr;
};
