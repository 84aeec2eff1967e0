// VARIANT: only VT_EMPTY and VT_BSTR are used by this server.
#pragma once

#include "platform/bstr.h"
#include "platform/hresult.h"

using VARTYPE = std::uint16_t;
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_BSTR = 8;

struct VARIANT {
  VARTYPE vt;
  BSTR bstrVal;  // owned when vt == VT_BSTR
};

void VariantInit(VARIANT* v);           // vt = VT_EMPTY
HRESULT VariantClear(VARIANT* v);       // frees a VT_BSTR, then VT_EMPTY; E_INVALIDARG for other types
HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);  // clears dst, deep-copies src
