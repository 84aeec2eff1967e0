// A failed system call's errno as a failure HRESULT in the Win32 facility, the way the
// transport reports what the system refused.
#pragma once

#include "platform/hresult.h"

namespace rpc {

inline HRESULT HresultFromErrno(int e) { return MakeHr(0x80070000u | (static_cast<unsigned>(e) & 0xFFFF)); }

}  // namespace rpc
