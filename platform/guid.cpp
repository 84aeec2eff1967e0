/*
 * Formats GUIDs as braced upper-case hex and parses the same layout back, with braces optional and
 * hex digits of either case. When parsing, the first two bytes of Data4 come from the fourth
 * dash-separated group and the remaining six from the last group.
 */
#include "platform/guid.h"

#include <cstdio>

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

std::string GuidToString(const GUID& g) {
  // The 38 formatted characters plus the terminator fit in 40.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return buf;
}

namespace {

bool HexDigits(const std::string& s, size_t pos, size_t count, std::uint64_t* out) {
  // Rejects a range that runs past the end. At most 12 digits are read per call, so the value fits
  // in 64 bits.
  if (pos + count > s.size()) return false;
  std::uint64_t v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = (v << 4) | static_cast<unsigned>(d);
  }
  *out = v;
  return true;
}

}  // namespace

bool GuidFromString(const std::string& text, GUID* out) {
  std::string s = text;
  // Braces are stripped only when both are present. A string with a single brace therefore fails
  // the length check below.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  std::uint64_t d1, d2, d3, d4a, d4b;
  if (!HexDigits(s, 0, 8, &d1) || !HexDigits(s, 9, 4, &d2) || !HexDigits(s, 14, 4, &d3) ||
      !HexDigits(s, 19, 4, &d4a) || !HexDigits(s, 24, 12, &d4b))
    return false;
  GUID g;
  g.Data1 = static_cast<std::uint32_t>(d1);
  g.Data2 = static_cast<std::uint16_t>(d2);
  g.Data3 = static_cast<std::uint16_t>(d3);
  g.Data4[0] = static_cast<std::uint8_t>(d4a >> 8);
  g.Data4[1] = static_cast<std::uint8_t>(d4a);
  // d4b holds six bytes, most significant first: for the group 56789ABCDEF0, Data4[2] is 0x56 and
  // Data4[7] is 0xF0. *out is written only after every check passes.
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<std::uint8_t>(d4b >> (8 * (5 - i)));
  *out = g;
  return true;
}
