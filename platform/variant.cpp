#include "platform/variant.h"

namespace {

bool KnownType(VARTYPE vt) { return vt == VT_EMPTY || vt == VT_BSTR; }

}  // namespace

void VariantInit(VARIANT* v) {
  if (!v) return;
  v->vt = VT_EMPTY;
  v->bstrVal = nullptr;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  // A type we do not know may own something we cannot free: leave it untouched.
  if (!KnownType(v->vt)) return E_INVALIDARG;
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  v->vt = VT_EMPTY;
  v->bstrVal = nullptr;
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src || !KnownType(src->vt)) return E_INVALIDARG;
  if (dst == src) return S_OK;
  // Copy first, so that a failed allocation leaves dst as it was.
  BSTR copy = nullptr;
  if (src->vt == VT_BSTR && src->bstrVal) {
    copy = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal), SysStringByteLen(src->bstrVal));
    if (!copy) return E_OUTOFMEMORY;
  }
  HRESULT hr = VariantClear(dst);
  if (FAILED(hr)) {
    SysFreeString(copy);
    return hr;
  }
  dst->vt = src->vt;
  dst->bstrVal = copy;
  return S_OK;
}
