/*
 * Formats trace text printf-style, cuts it on a character boundary to kTraceMaxChars UTF-16 units,
 * and writes it to the debug output. The trace level is one atomic word read and written relaxed.
 * Error lines and release-error lines go out as several separate writes, not one.
 */
#include "common/trace.h"

#include <atomic>
#include <cstdio>

#include "platform/codepage.h"
#include "platform/debug_output.h"

namespace {

std::atomic<DWORD> g_traceLevel{kInitialTraceLevel};

// Length of the longest prefix of utf8 that holds at most maxUnits UTF-16 code
// units and ends on a character boundary.
size_t PrefixOfUnits(const std::string& utf8, size_t maxUnits) {
  size_t units = 0;
  size_t i = 0;
  while (i < utf8.size()) {
    unsigned char lead = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the sequence length: 0xxxxxxx is 1 byte, 110xxxxx is 2, 1110xxxx is 3
    // and 11110xxx is 4. A stray continuation byte counts as a 1-byte character, and a 4-byte
    // character counts 2 units because UTF-16 needs a surrogate pair for it.
    size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    size_t charUnits = len == 4 ? 2 : 1;
    // Stops before a character that would pass maxUnits or that runs past the string's end. For
    // example, with 510 units used, maxUnits 511 and a 4-byte character next, the length before
    // that character is returned.
    if (units + charUnits > maxUnits || i + len > utf8.size()) break;
    units += charUnits;
    i += len;
  }
  return i;
}

}  // namespace

DWORD GetTraceLevelValue() { return g_traceLevel.load(std::memory_order_relaxed); }

void SetTraceLevelValue(DWORD level) { g_traceLevel.store(level, std::memory_order_relaxed); }

std::string FormatTraceText(const char* format, va_list args) {
  char small[1024];
  va_list copy;
  // vsnprintf uses up a va_list, so the first try works on a copy and args stays usable for the
  // second pass.
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  std::string text;
  if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    // n does not count the terminator; one extra byte lets all n characters be written, and the
    // terminator is then dropped.
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
  }
  text.resize(PrefixOfUnits(text, kTraceMaxChars));
  return text;
}

std::string FormatTraceTextF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatTraceText(format, args);
  va_end(args);
  return text;
}

std::string TraceCut(std::u16string_view text, size_t maxChars) {
  // The code-unit cut can still leave too many UTF-8 bytes; for example 32 units of 3-byte
  // characters come to 96 bytes. Whole characters are then dropped from the end until the text
  // fits in maxChars bytes.
  text = text.substr(0, text.find(u'\0')).substr(0, maxChars);
  std::string utf8 = WideToUtf8(text);
  while (utf8.size() > maxChars) {
    while ((static_cast<unsigned char>(utf8.back()) & 0xC0) == 0x80) utf8.pop_back();
    utf8.pop_back();
  }
  return utf8;
}

void Trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatTraceText(format, args);
  va_end(args);
  OutputDebugString(text);
}

void TraceErrorText(const std::string& text) {
  OutputDebugString("Error: ");
  OutputDebugString(text);
  OutputDebugString("\n");
}

void TraceError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatTraceText(format, args);
  va_end(args);
  TraceErrorText(text);
}

void ReleaseErrorTrace(const char* sourcePath, const char* message) {
  OutputDebugString("ReleaseErrorTrace: \nFile: ");
  OutputDebugString(sourcePath ? sourcePath : "");
  OutputDebugString("\nError: ");
  OutputDebugString(message ? message : "");
  OutputDebugString("\n");
}
