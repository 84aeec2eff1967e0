// Completing a client's request: the one way a result reaches a client's
// _IRobCallback. The data handler uses the copying form for answers it makes itself
// ("TRUE", stored values); the session and the data handler use the string form for
// answers that arrive as strings.
//
// Both run on the caller's thread with whatever locks the caller holds; the client's
// call is guarded, so nothing a client throws leaves these functions.
#pragma once

#include <cstdint>

#include "idl/rob_types.h"
#include "platform/bstr.h"
#include "platform/hresult.h"

// A pointer as trace lines print it with "0x%x": the low 32 bits of its address.
inline unsigned TraceAddress(const void* p) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p));
}

// Completes in->pCallback with `status` and a copy of the `length` code units at
// `text` (text may be null: a zero-filled string of that length). The copy is freed
// before returning. E_INVALIDARG without a callback; E_NOINTERFACE when pCallback is
// not an _IRobCallback; E_FAIL when the client throws; else the client's result.
HRESULT CompleteWithCopy(RobInParams* in, HRESULT status, const OLECHAR* text, UINT length);

// As CompleteWithCopy, but hands `text` itself to the client; it stays the caller's.
HRESULT CompleteWithString(RobInParams* in, HRESULT status, BSTR text);
