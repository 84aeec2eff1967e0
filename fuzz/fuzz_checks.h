// What the fuzz targets share: a check that stops the run with what went wrong, and
// the UTF-16 text a target makes of its input bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Aborts the run (libFuzzer then keeps the input) when `ok` is false.
inline void FuzzCheck(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// One code unit per byte, so that ASCII digits, signs and blanks are easy to reach;
// or, with `pairs`, little-endian pairs, so that any unit can appear.
inline std::u16string WideTextFrom(const std::uint8_t* data, size_t size, bool pairs) {
  std::u16string text;
  if (pairs) {
    for (size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  } else {
    for (size_t i = 0; i < size; ++i) text += static_cast<char16_t>(data[i]);
  }
  return text;
}
