// Reading the blank-separated fields of a controller's text answer, the way the C
// library's wide scan reads them with "%s", "%ld" and "%lu" and a blank
// between the conversions. Used where an answer comes back as a BSTR: the
// SUBSCRIBE answer ("word flags eventid") and the FTP credentials reply.
//
//   WideScanner scan(text);
//   scan.Word(&word);
//   scan.Number(&flags);
//   if (scan.Converted() != 2) ...
//
// The rules, field by field:
//  - The text ends at its first zero unit.
//  - White space before a field is skipped: space and \t \n \v \f \r (the C locale's).
//  - A word is a run of other units, at most `width` of them; what is left of a
//    longer run stays for the next field.
//  - A number is an optional sign and at least one decimal digit, ending at the first
//    unit that is not a digit. The value is kept in 32 bits
//    modulo 2^32 (a minus sign negates it in 32 bits), so an out-of-range number
//    keeps its low 32 bits instead of saturating.
//  - The first field that is missing or malformed ends the scan: it and every later
//    field fail, and Converted() stays at the number of fields read before it.
//    Failing fields leave their output untouched.
// A scanner views the text it was given: the text must outlive it and the words it
// handed out.
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>

#include "platform/win_types.h"

class WideScanner {
 public:
  static constexpr size_t kAnyWidth = std::numeric_limits<size_t>::max();

  explicit WideScanner(std::u16string_view text);

  // %s: a word of 1 to `width` units into *word (a view into the text).
  bool Word(std::u16string_view* word, size_t width = kAnyWidth);
  // %lu: the number's 32-bit pattern.
  bool Number(ULONG* value);
  // %ld: the same pattern read as two's complement.
  bool Number(LONG* value);

  // Fields read so far.
  int Converted() const { return converted_; }

 private:
  void SkipBlanks();
  // Counts a read field, or ends the scan on a failed one; returns `read`.
  bool Record(bool read);

  std::u16string_view rest_;
  int converted_ = 0;
  bool stopped_ = false;
};
