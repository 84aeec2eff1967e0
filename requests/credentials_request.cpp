#include "requests/credentials_request.h"

#include "common/wide_scanner.h"

namespace {

// A text field of at most `bound` units into *out (when given). One unit more than
// the bound is read, so that a longer field is told from one that fits.
bool ReadText(WideScanner& scanner, size_t bound, std::u16string* out, bool* overlong) {
  std::u16string_view field;
  if (!scanner.Word(&field, bound + 1)) return false;
  if (field.size() > bound) {
    *overlong = true;
    return false;
  }
  if (out) out->assign(field);
  return true;
}

}  // namespace

std::u16string CredentialsUrl(std::u16string_view address) {
  std::u16string url = u"/";
  url += address;
  url += u"/CONTROLLER";
  return url;
}

CredentialsReplyScan ScanCredentialsReply(std::u16string_view text) {
  CredentialsReplyScan scan;
  FtpCredentialsReply& v = scan.values;
  // A number field has `number`; a text field its bound and, unless it is a label,
  // where it goes.
  struct Field {
    size_t bound;
    std::u16string* text;
    ULONG* number;
  };
  const Field fields[kCredentialsReplyFields] = {
      {kCredentialsLabelMax, nullptr, nullptr}, {kCredentialsTextMax, &v.user, nullptr},
      {kCredentialsLabelMax, nullptr, nullptr}, {kCredentialsTextMax, &v.password, nullptr},
      {kCredentialsLabelMax, nullptr, nullptr}, {0, nullptr, &v.maxMessageSize},
      {kCredentialsLabelMax, nullptr, nullptr}, {0, nullptr, &v.optionWord},
      {kCredentialsLabelMax, nullptr, nullptr}, {0, nullptr, &v.secondLimit},
  };
  WideScanner scanner(text);
  for (const Field& field : fields) {
    const bool read =
        field.number ? scanner.Number(field.number) : ReadText(scanner, field.bound, field.text, &scan.overlong);
    if (!read) break;
    ++scan.count;
  }
  return scan;
}
