#include "platform/text_rules.h"

#include <algorithm>

char16_t UpperChar(char16_t c) {
  // Basic Latin and Latin-1.
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  if (c < 0x100) {
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    if (c == 0xFF) return 0x0178;
    return c;  // includes U+00DF sharp s and U+00B5 micro sign
  }
  // Latin Extended-A: capital and small letters alternate, with the parity of the
  // small one changing at U+0138 and U+0178.
  if (c < 0x180) {
    if (c == 0x0131) return u'I';  // dotless i
    if (c == 0x017F) return u'S';  // long s
    if ((c <= 0x0137 || (c >= 0x014A && c <= 0x0177)) && (c & 1)) return static_cast<char16_t>(c - 1);
    if (((c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E)) && !(c & 1))
      return static_cast<char16_t>(c - 1);
    return c;  // capitals, U+0138 kra, U+0149 n preceded by apostrophe
  }
  // Greek.
  if (c >= 0x03AC && c <= 0x03CE) {
    if (c == 0x03AC) return 0x0386;                                     // alpha with tonos
    if (c <= 0x03AF) return static_cast<char16_t>(c - 0x25);            // epsilon, eta, iota with tonos
    if (c == 0x03B0) return c;                                          // upsilon with dialytika and tonos
    if (c == 0x03C2) return 0x03A3;                                     // final sigma
    if (c <= 0x03CB) return static_cast<char16_t>(c - 0x20);            // alpha-omega, with dialytika
    if (c == 0x03CC) return 0x038C;                                     // omicron with tonos
    return static_cast<char16_t>(c - 0x3F);                             // upsilon, omega with tonos
  }
  // Cyrillic.
  if (c >= 0x0430 && c <= 0x044F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x0450 && c <= 0x045F) return static_cast<char16_t>(c - 0x50);
  return c;
}

std::u16string UpperCase(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) c = UpperChar(c);
  return out;
}

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

template <typename Map>
int CompareUnits(std::u16string_view a, std::u16string_view b, Map map) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t x = map(a[i]), y = map(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return Sign(static_cast<int>(a.size() > b.size()) - static_cast<int>(a.size() < b.size()));
}

}  // namespace

int CompareNoCase(std::u16string_view a, std::u16string_view b) { return CompareUnits(a, b, UpperChar); }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

int CompareLocale(std::u16string_view a, std::u16string_view b) {
  return CompareUnits(a, b, [](char16_t c) { return c; });
}
