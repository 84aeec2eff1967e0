#include "platform/codepage.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace {

// Windows-1252 differs from Latin-1 only in 0x80-0x9F. The five bytes the page
// leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) keep their own value, so every
// byte has a unit and the mapping is one-to-one.
constexpr char16_t kBytes80To9F[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80-0x87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88-0x8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90-0x97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98-0x9F
};

// The one table: byte -> unit. The reverse direction below is derived from it.
constexpr std::array<char16_t, 256> MakeByteToUnit() {
  std::array<char16_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = static_cast<char16_t>(b);
  for (unsigned i = 0; i < 32; ++i) t[0x80 + i] = kBytes80To9F[i];
  return t;
}
constexpr std::array<char16_t, 256> kByteToUnit = MakeByteToUnit();

struct UnitByte {
  char16_t unit;
  unsigned char byte;
};

// kByteToUnit sorted by unit, for a binary search from unit to byte.
constexpr std::array<UnitByte, 256> MakeUnitToByte() {
  std::array<UnitByte, 256> r{};
  for (unsigned b = 0; b < 256; ++b) r[b] = {kByteToUnit[b], static_cast<unsigned char>(b)};
  std::sort(r.begin(), r.end(), [](const UnitByte& x, const UnitByte& y) { return x.unit < y.unit; });
  return r;
}
constexpr std::array<UnitByte, 256> kUnitToByte = MakeUnitToByte();

constexpr bool OneToOne() {
  for (std::size_t i = 1; i < kUnitToByte.size(); ++i)
    if (kUnitToByte[i - 1].unit == kUnitToByte[i].unit) return false;
  return true;
}
static_assert(OneToOne(), "two bytes of the code page map to the same unit");

char UnitToAnsi(char16_t u) {
  // Most text is ASCII or Latin-1 letters that map to themselves.
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return static_cast<char>(u);
  auto it = std::lower_bound(kUnitToByte.begin(), kUnitToByte.end(), u,
                             [](const UnitByte& e, char16_t v) { return e.unit < v; });
  if (it != kUnitToByte.end() && it->unit == u) return static_cast<char>(it->byte);
  return '?';
}

constexpr char16_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 | (cp >> 10));
    out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
  }
}

}  // namespace

std::u16string AnsiToWide(std::string_view ansi) {
  std::u16string out(ansi.size(), u'\0');
  for (std::size_t i = 0; i < ansi.size(); ++i) out[i] = kByteToUnit[static_cast<unsigned char>(ansi[i])];
  return out;
}

std::string WideToAnsi(std::u16string_view wide) {
  std::string out(wide.size(), '\0');
  for (std::size_t i = 0; i < wide.size(); ++i) out[i] = UnitToAnsi(wide[i]);
  return out;
}

std::string WideToUtf8(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char16_t u = wide[i];
    if (IsHighSurrogate(u) && i + 1 < wide.size() && IsLowSurrogate(wide[i + 1])) {
      const char32_t cp = 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{wide[i + 1]} - 0xDC00);
      AppendUtf8(out, cp);
      ++i;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      AppendUtf8(out, kReplacement);  // a surrogate without its partner
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

// Decodes only well-formed UTF-8 (no overlong forms, no encoded surrogates, nothing
// above U+10FFFF). Each maximal start of a well-formed sequence that breaks off
// becomes one U+FFFD, and decoding resumes at the byte that broke it.
std::u16string Utf8ToWide(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b0 = static_cast<unsigned char>(utf8[i]);
    if (b0 < 0x80) {
      out += static_cast<char16_t>(b0);
      ++i;
      continue;
    }
    std::size_t need;     // continuation bytes after the lead
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;  // below is overlong
      if (b0 == 0xED) hi = 0x9F;  // above is a surrogate
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;  // below is overlong
      if (b0 == 0xF4) hi = 0x8F;  // above is past U+10FFFF
    } else {
      out += kReplacement;  // stray continuation byte, overlong lead or 0xF5-0xFF
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= n) break;
      const unsigned char b = static_cast<unsigned char>(utf8[i + k]);
      const unsigned char kLo = k == 1 ? lo : 0x80, kHi = k == 1 ? hi : 0xBF;
      if (b < kLo || b > kHi) break;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (k <= need) {
      out += kReplacement;
      i += k;  // the bytes accepted so far; the breaking byte starts afresh
      continue;
    }
    AppendUtf16(out, cp);
    i += need + 1;
  }
  return out;
}
