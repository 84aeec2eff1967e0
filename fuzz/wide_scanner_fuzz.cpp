// Fuzzes WideScanner (common/wide_scanner.h) against the C library's wide scan.
//
// Input: bytes 0 and 1 name four fields, a nibble each (0: a word of any width,
// 1..7: a word of at most that many units, 8..9: %ld, 10..15: %lu);
// byte 2 picks how the rest becomes UTF-16 text (bit 0 clear: one unit per byte, so
// that digits, signs and white space are easy to reach; set: little-endian pairs, any
// unit at all). The same fields are read with swscanf and the equivalent format
// (whose C-locale white space is the same six ASCII units): both read the same
// number of fields, the same words, and numbers with the same low 32 bits wherever
// the library's 64-bit long did not saturate.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "common/wide_scanner.h"
#include "fuzz/fuzz_checks.h"

namespace {

constexpr int kFields = 4;

enum class Kind { kWord, kSigned, kUnsigned };

struct Field {
  Kind kind = Kind::kWord;
  size_t width = WideScanner::kAnyWidth;  // words only
  std::u16string ourWord;
  ULONG ourNumber = 0;
  std::vector<wchar_t> libraryWord;
  unsigned long libraryNumber = 0;
};

Field FieldOf(int nibble, size_t textSize) {
  Field field;
  if (nibble >= 10) {
    field.kind = Kind::kUnsigned;
  } else if (nibble >= 8) {
    field.kind = Kind::kSigned;
  } else if (nibble > 0) {
    field.width = static_cast<size_t>(nibble);
  }
  field.libraryWord.assign(textSize + 1, L'\0');
  return field;
}

bool ReadOurs(WideScanner& scanner, Field& field) {
  std::u16string_view word;
  LONG signedValue = 0;
  switch (field.kind) {
    case Kind::kWord:
      if (!scanner.Word(&word, field.width)) return false;
      field.ourWord = word;
      return true;
    case Kind::kSigned:
      if (!scanner.Number(&signedValue)) return false;
      field.ourNumber = static_cast<ULONG>(signedValue);
      return true;
    case Kind::kUnsigned:
      return scanner.Number(&field.ourNumber);
  }
  return false;
}

std::wstring FormatOf(const Field& field) {
  switch (field.kind) {
    case Kind::kWord:
      return field.width == WideScanner::kAnyWidth ? L"%ls" : L"%" + std::to_wstring(field.width) + L"ls";
    case Kind::kSigned: return L"%ld";
    case Kind::kUnsigned: return L"%lu";
  }
  return L"";
}

void* LibraryTarget(Field& field) {
  if (field.kind == Kind::kWord) return field.libraryWord.data();
  return &field.libraryNumber;  // a long and an unsigned long share their storage
}

int ScanWithLibrary(const std::u16string& text, Field* fields) {
  std::wstring format;
  for (int i = 0; i < kFields; ++i) format += (i == 0 ? L"" : L" ") + FormatOf(fields[i]);
  const std::wstring wide(text.begin(), text.end());
  const int read = std::swscanf(wide.c_str(), format.c_str(), LibraryTarget(fields[0]), LibraryTarget(fields[1]),
                                LibraryTarget(fields[2]), LibraryTarget(fields[3]));
  return read < 0 ? 0 : read;  // nothing but white space
}

void Compare(const Field& field) {
  if (field.kind == Kind::kWord) {
    std::u16string library;
    for (const wchar_t* w = field.libraryWord.data(); *w; ++w) library += static_cast<char16_t>(*w);
    FuzzCheck(library == field.ourWord, "word");
    return;
  }
  const unsigned long n = field.libraryNumber;
  const bool saturated = field.kind == Kind::kSigned
                             ? static_cast<long>(n) == LONG_MAX || static_cast<long>(n) == LONG_MIN
                             : n == ULONG_MAX;
  if (!saturated) FuzzCheck(static_cast<std::uint32_t>(n) == field.ourNumber, "number");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::u16string text = WideTextFrom(data + 3, size - 3, (data[2] & 1) != 0);
  const int nibbles[kFields] = {data[0] & 15, data[0] >> 4, data[1] & 15, data[1] >> 4};
  Field fields[kFields] = {FieldOf(nibbles[0], text.size()), FieldOf(nibbles[1], text.size()),
                           FieldOf(nibbles[2], text.size()), FieldOf(nibbles[3], text.size())};

  WideScanner scanner(text);
  int ours = 0;
  while (ours < kFields && ReadOurs(scanner, fields[ours])) ++ours;
  FuzzCheck(scanner.Converted() == ours, "converted count");
  for (int i = ours; i < kFields; ++i) FuzzCheck(!ReadOurs(scanner, fields[i]), "a field read after a failed one");

  FuzzCheck(ScanWithLibrary(text, fields) == ours, "field count differs from the library's");
  for (int i = 0; i < ours; ++i) Compare(fields[i]);
  return 0;
}
