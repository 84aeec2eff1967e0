/*
 * Reads fields from the front of a view of the text; each field removes the units it used from
 * rest_. Record counts each field that is read, and the first failure sets stopped_, after which
 * every call returns false without touching its output. The LONG overload reads through the ULONG
 * one, so both follow the same sign and wrap-around rules.
 */
#include "common/wide_scanner.h"

#include <algorithm>
#include <cstdint>

namespace {

bool IsBlank(char16_t u) { return u == u' ' || (u >= u'\t' && u <= u'\r'); }

bool IsDigit(char16_t u) { return u >= u'0' && u <= u'9'; }

}  // namespace

WideScanner::WideScanner(std::u16string_view text) : rest_(text.substr(0, text.find(u'\0'))) {}

void WideScanner::SkipBlanks() {
  const auto it = std::find_if_not(rest_.begin(), rest_.end(), IsBlank);
  rest_.remove_prefix(static_cast<size_t>(it - rest_.begin()));
}

bool WideScanner::Record(bool read) {
  if (read) {
    ++converted_;
  } else {
    stopped_ = true;
  }
  return read;
}

bool WideScanner::Word(std::u16string_view* word, size_t width) {
  if (stopped_) return false;
  SkipBlanks();
  // width limits how far a word may run. For example, width 3 on "abcdef" gives "abc" and leaves
  // "def" for the next field.
  const std::u16string_view reach = rest_.substr(0, width);
  const size_t length = static_cast<size_t>(std::find_if(reach.begin(), reach.end(), IsBlank) - reach.begin());
  // Nothing left after the blanks, or a width of 0, gives length 0, which ends the scan.
  if (length == 0) return Record(false);
  *word = rest_.substr(0, length);
  rest_.remove_prefix(length);
  return Record(true);
}

bool WideScanner::Number(ULONG* value) {
  if (stopped_) return false;
  SkipBlanks();
  const bool negative = !rest_.empty() && rest_.front() == u'-';
  // The sign is removed before the digit check, so a lone "-" or "+" fails the field after being
  // consumed.
  if (!rest_.empty() && (rest_.front() == u'-' || rest_.front() == u'+')) rest_.remove_prefix(1);
  if (rest_.empty() || !IsDigit(rest_.front())) return Record(false);
  std::uint32_t magnitude = 0;  // unsigned: wraps modulo 2^32 by definition
  while (!rest_.empty() && IsDigit(rest_.front())) {
    // For example, "4294967296" wraps to 0, and "-1" gives 0xFFFFFFFF.
    magnitude = magnitude * 10u + static_cast<std::uint32_t>(rest_.front() - u'0');
    rest_.remove_prefix(1);
  }
  *value = negative ? 0u - magnitude : magnitude;
  return Record(true);
}

bool WideScanner::Number(LONG* value) {
  ULONG bits = 0;
  if (!Number(&bits)) return false;
  *value = static_cast<LONG>(bits);
  return true;
}
