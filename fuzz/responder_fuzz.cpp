// Fuzzes CSubscriberResponder::Complete, the scan of a controller's SUBSCRIBE answer.
//
// Input: byte 0 picks how the rest becomes UTF-16 text (even: one unit per byte, so
// that digits, signs and white space are easy to reach; odd: little-endian pairs, any
// unit at all) and its low bit after that picks a failing or a succeeding status.
// Every run checks the responder against the C library's wide scan "%ls %ld %ld"
// (whose C-locale white space is the same six ASCII units): the same parts are read,
// the text is replaced by exactly the word and a counted zero, and the numbers agree
// wherever the library's 64-bit long did not saturate.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "eventdb/rob_callback.h"
#include "fuzz/fuzz_checks.h"
#include "platform/variant.h"

namespace {

struct LibraryScan {
  int read = 0;
  std::u16string word;
  long first = 0;
  long second = 0;
};

LibraryScan ScanWithLibrary(const std::u16string& text) {
  const std::wstring wide(text.begin(), text.end());
  std::vector<wchar_t> word(text.size() + 1, L'\0');
  LibraryScan scan;
  scan.read = std::swscanf(wide.c_str(), L"%ls %ld %ld", word.data(), &scan.first, &scan.second);
  if (scan.read >= 1) {
    for (const wchar_t* w = word.data(); *w; ++w) scan.word += static_cast<char16_t>(*w);
  }
  return scan;
}

// The library's number, where it is exact, has the same low 32 bits as ours.
void CheckNumber(long library, LONG ours, const char* what) {
  if (library == LONG_MAX || library == LONG_MIN) return;  // saturated: nothing to compare
  FuzzCheck(static_cast<std::uint32_t>(library) == static_cast<std::uint32_t>(ours), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool pairs = (data[0] & 1) != 0;
  const HRESULT status = (data[0] & 2) != 0 ? MakeHr(0xC0040401) : MakeHr(0x00048000);
  const std::u16string text = WideTextFrom(data + 1, size - 1, pairs);

  CSubscriberResponder* responder = new CSubscriberResponder(nullptr);
  responder->AddRef();
  RobCompleteData record{};
  record.status = status;
  record.data.vt = VT_BSTR;
  record.data.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  FuzzCheck(record.data.bstrVal != nullptr, "allocation");

  FuzzCheck(responder->Complete(&record) == S_OK, "Complete failed");
  ULONG eventId = 0xFFFFFFFF;
  LONG flags = -1;
  FuzzCheck(responder->Outcome(&eventId, &flags) == status, "outcome status");
  const std::u16string after(record.data.bstrVal, SysStringLen(record.data.bstrVal));

  const LibraryScan library = ScanWithLibrary(text);
  if (library.read == 3) {
    FuzzCheck(after == library.word + u'\0', "text is not the word and a counted zero");
    CheckNumber(library.first, flags, "flags");
    if (status >= 0) {
      CheckNumber(library.second, static_cast<LONG>(eventId), "event id");
    } else {
      FuzzCheck(eventId == 0, "event id with a failing status");
    }
  } else {
    FuzzCheck(after == text, "text changed on an incomplete answer");
    FuzzCheck(eventId == 0 && flags == 0, "numbers kept from an incomplete answer");
  }

  VariantClear(&record.data);
  FuzzCheck(responder->Release() == 0, "reference count");
  return 0;
}
