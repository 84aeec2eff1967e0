#include "requests/credentials_request.h"

#include <algorithm>
#include <cstdint>

namespace {

// Reads the reply's fields in order; each reader leaves the text after its field.
class ReplyReader {
 public:
  explicit ReplyReader(std::u16string_view text) : rest_(text.substr(0, text.find(u'\0'))) {}

  // A run of non-blank units of at most `bound` units; false when there is none or
  // it is longer (overlong_ tells which).
  bool Text(size_t bound, std::u16string* out) {
    SkipSpace();
    const size_t length = static_cast<size_t>(std::find_if(rest_.begin(), rest_.end(), IsSpace) - rest_.begin());
    if (length == 0) return false;
    if (length > bound) {
      overlong_ = true;
      return false;
    }
    if (out) out->assign(rest_.substr(0, length));
    rest_.remove_prefix(length);
    return true;
  }

  bool Number(ULONG* out) {
    SkipSpace();
    const bool negative = !rest_.empty() && rest_.front() == u'-';
    if (!rest_.empty() && (rest_.front() == u'-' || rest_.front() == u'+')) rest_.remove_prefix(1);
    if (rest_.empty() || !IsDigit(rest_.front())) return false;
    std::uint32_t value = 0;  // unsigned: wraps modulo 2^32 by definition
    while (!rest_.empty() && IsDigit(rest_.front())) {
      value = value * 10u + static_cast<std::uint32_t>(rest_.front() - u'0');
      rest_.remove_prefix(1);
    }
    *out = negative ? 0u - value : value;
    return true;
  }

  bool Overlong() const { return overlong_; }

 private:
  static bool IsSpace(char16_t u) { return u == u' ' || (u >= u'\t' && u <= u'\r'); }
  static bool IsDigit(char16_t u) { return u >= u'0' && u <= u'9'; }

  void SkipSpace() {
    auto it = std::find_if_not(rest_.begin(), rest_.end(), IsSpace);
    rest_.remove_prefix(static_cast<size_t>(it - rest_.begin()));
  }

  std::u16string_view rest_;
  bool overlong_ = false;
};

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
  ReplyReader reader(text);
  for (const Field& field : fields) {
    const bool read = field.number ? reader.Number(field.number) : reader.Text(field.bound, field.text);
    if (!read) break;
    ++scan.count;
  }
  scan.overlong = reader.Overlong();
  return scan;
}
