// Apartment and security calls. The structure of the design keeps them; on this
// platform they do nothing (access is checked by the transport).
#pragma once

#include "platform/hresult.h"
#include "platform/win_types.h"

constexpr DWORD COINIT_MULTITHREADED = 0;

inline HRESULT CoInitializeEx(void* /*reserved*/, DWORD /*coinit*/) { return S_OK; }
inline void CoUninitialize() {}
inline HRESULT CoInitializeSecurity() { return S_OK; }
