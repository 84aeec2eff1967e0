// Text conversions the fakes share: what a BSTR or VARIANT held, as a standard string.
#pragma once

#include <string>

#include "platform/bstr.h"
#include "platform/variant.h"

// The code units of b; empty for a null BSTR.
inline std::u16string BstrText(BSTR b) {
  return b == nullptr ? std::u16string() : std::u16string(b, SysStringLen(b));
}

// Owns a VT_BSTR variant for one outgoing call.
class BstrVariant {
 public:
  explicit BstrVariant(const std::u16string& text) {
    v_.vt = VT_BSTR;
    v_.bstrVal = SysAllocString(std::u16string_view(text));
  }
  ~BstrVariant() { VariantClear(&v_); }
  BstrVariant(const BstrVariant&) = delete;
  BstrVariant& operator=(const BstrVariant&) = delete;
  const VARIANT& Get() const { return v_; }

 private:
  VARIANT v_{};
};
