// Text conversions, each rule in one place.
//
// The ANSI code page is Windows-1252, fixed. Every byte 0x00-0xFF maps to exactly
// one UTF-16 code unit and back: the five bytes the page leaves undefined (0x81,
// 0x8D, 0x8F, 0x90, 0x9D) map to the same-valued C1 control code units, so any
// binary data survives a round trip. A code unit with no byte becomes '?'.
#pragma once

#include <string>
#include <string_view>

#include "platform/bstr.h"

std::u16string AnsiToWide(std::string_view ansi);
std::string WideToAnsi(std::u16string_view wide);

// UTF-8 <-> UTF-16, for trace output and the registry. Invalid input units become
// U+FFFD; nothing is dropped silently.
std::string WideToUtf8(std::u16string_view wide);
std::u16string Utf8ToWide(std::string_view utf8);

// A BSTR (null allowed) as UTF-8, for trace arguments.
inline std::string Utf8(BSTR s) { return WideToUtf8({s ? s : u"", SysStringLen(s)}); }
