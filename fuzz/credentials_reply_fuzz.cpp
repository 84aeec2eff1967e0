// Fuzzes CGetFtpUserNameAndPwdCb::Complete, the reading of a controller's answer to
// the FTP credentials request.
//
// Input: byte 0 picks how the rest becomes UTF-16 text (bit 0 clear: one unit per
// byte, so that digits, signs and white space are easy to reach; set: little-endian
// pairs, any unit at all), and bit 1 a failing or a succeeding status. Every run
// checks the scan against the C library's wide scan "%ls %ls %ls %ls %ls %lu %ls %lu
// %ls %lu" (whose C-locale white space is the same six ASCII units): up to the field
// where ours stopped, the same fields are read with the same texts, and the numbers
// agree wherever the library's 64-bit unsigned long did not saturate. Then the
// callback's outcome must follow the rules: ten fields kept, eight kept with the
// fallback second limit, anything else (or a field over its bound) the defaults;
// a failing status gives nothing. No field over its bound ever comes out.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "platform/debug_output.h"
#include "platform/variant.h"
#include "requests/credentials_request.h"
#include "session/ftp_credentials_callback.h"

namespace {

constexpr char16_t kDefaultUser[] = u"defuser";
constexpr char16_t kDefaultPassword[] = u"defpass";

// Trace lines are not what is fuzzed here.
class NullSink : public DebugSink {
 public:
  void Write(std::string_view) override {}
};

struct LibraryScan {
  int read = 0;
  std::u16string user;      // field 2
  std::u16string password;  // field 4
  unsigned long numbers[3] = {};  // fields 6, 8 and 10
};

std::u16string Narrow(const std::vector<wchar_t>& w) {
  std::u16string s;
  for (const wchar_t* p = w.data(); *p; ++p) s += static_cast<char16_t>(*p);
  return s;
}

LibraryScan ScanWithLibrary(const std::u16string& text) {
  const std::wstring wide(text.begin(), text.end());
  std::vector<std::vector<wchar_t>> fields(7, std::vector<wchar_t>(text.size() + 1, L'\0'));
  LibraryScan scan;
  scan.read = std::swscanf(wide.c_str(), L"%ls %ls %ls %ls %ls %lu %ls %lu %ls %lu", fields[0].data(),
                           fields[1].data(), fields[2].data(), fields[3].data(), fields[4].data(), &scan.numbers[0],
                           fields[5].data(), &scan.numbers[1], fields[6].data(), &scan.numbers[2]);
  if (scan.read < 0) scan.read = 0;  // nothing but white space
  scan.user = Narrow(fields[1]);
  scan.password = Narrow(fields[3]);
  return scan;
}

void CheckNumber(unsigned long library, ULONG ours, const char* what) {
  if (library == ULONG_MAX) return;  // saturated: nothing to compare
  FuzzCheck(static_cast<std::uint32_t>(library) == ours, what);
}

// Our scan agrees with the library's on every field before the one where ours stopped.
void CheckScan(const std::u16string& text, const CredentialsReplyScan& ours) {
  const LibraryScan library = ScanWithLibrary(text);
  if (ours.overlong) {
    FuzzCheck(library.read > ours.count, "the library did not read the overlong field");
  } else {
    FuzzCheck(library.read == ours.count, "field count differs from the library's");
  }
  if (ours.count >= 2) FuzzCheck(library.user == ours.values.user, "user");
  if (ours.count >= 4) FuzzCheck(library.password == ours.values.password, "password");
  if (ours.count >= 6) CheckNumber(library.numbers[0], ours.values.maxMessageSize, "max message size");
  if (ours.count >= 8) CheckNumber(library.numbers[1], ours.values.optionWord, "option word");
  if (ours.count >= 10) CheckNumber(library.numbers[2], ours.values.secondLimit, "second limit");
  FuzzCheck(ours.values.user.size() <= kCredentialsTextMax, "user over its bound");
  FuzzCheck(ours.values.password.size() <= kCredentialsTextMax, "password over its bound");
}

void CheckOutcome(const CredentialsReplyScan& scan, bool failing, const std::optional<FtpCredentialsReply>& reply) {
  if (failing) {
    FuzzCheck(!reply.has_value(), "credentials from a failed answer");
    return;
  }
  FuzzCheck(reply.has_value(), "no credentials from a readable answer");
  const bool ten = !scan.overlong && scan.count == kCredentialsReplyFields;
  const bool eight = !scan.overlong && scan.count == kCredentialsReplyFieldsWithoutSecondLimit;
  if (ten || eight) {
    FuzzCheck(reply->user == scan.values.user && reply->password == scan.values.password, "credentials not kept");
    FuzzCheck(reply->maxMessageSize == scan.values.maxMessageSize, "max message size not kept");
    FuzzCheck(reply->secondLimit == (ten ? scan.values.secondLimit : kFallbackSecondLimit), "second limit");
  } else {
    FuzzCheck(reply->user == kDefaultUser && reply->password == kDefaultPassword, "defaults not taken");
    FuzzCheck(reply->maxMessageSize == kFallbackMaxMessageSize, "fallback max message size");
    FuzzCheck(reply->secondLimit == kFallbackSecondLimit, "fallback second limit");
  }
  FuzzCheck(reply->optionWord == scan.values.optionWord, "option word");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static const bool quiet = (SetDebugSink(std::make_shared<NullSink>()), true);
  (void)quiet;
  if (size == 0) return 0;
  const bool pairs = (data[0] & 1) != 0;
  const bool failing = (data[0] & 2) != 0;
  const std::u16string text = WideTextFrom(data + 1, size - 1, pairs);

  const CredentialsReplyScan scan = ScanCredentialsReply(text);
  CheckScan(text, scan);

  auto* callback = new CGetFtpUserNameAndPwdCb(kDefaultUser, kDefaultPassword);
  callback->AddRef();
  RobCompleteData record{};
  record.status = failing ? MakeHr(0xC0040404) : S_OK;
  record.data.vt = VT_BSTR;
  record.data.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  FuzzCheck(record.data.bstrVal != nullptr, "allocation");
  FuzzCheck(callback->Complete(&record) == S_OK, "Complete failed");
  CheckOutcome(scan, failing, callback->WaitForReply(0));

  VariantClear(&record.data);
  FuzzCheck(callback->Release() == 0, "reference count");
  return 0;
}
