// The integer and character types that the Windows-shaped interfaces of this
// project are written in. Widths are fixed: a 'long' of the published interfaces
// is 32 bits here, as it is on the platform the design comes from.
#pragma once

#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using BOOL = std::int32_t;
using UINT_PTR = std::uintptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;

// One UTF-16 code unit; the character type of every client-facing string.
using OLECHAR = char16_t;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
