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

void VariantInit(VARIANT* v);  // VT_EMPTY, bstrVal null
// Frees a VT_BSTR and leaves VT_EMPTY. E_INVALIDARG for a null pointer or any
// other type; such a variant is left untouched, since we cannot know what it owns.
HRESULT VariantClear(VARIANT* v);
// Deep-copies src into dst (byte length kept), clearing dst first. E_INVALIDARG
// when either is null or a type is not one of the two; dst is then unchanged.
// E_OUTOFMEMORY, dst again unchanged, when the copy cannot be allocated.
// Copying a variant onto itself does nothing.
HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);
