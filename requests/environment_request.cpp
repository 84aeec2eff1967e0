/*
 * Builds the DHROOT url and splits a path that starts with a variable reference into views of the
 * name and the rest.
 */
#include "requests/environment_request.h"

#include <algorithm>

namespace {

// The "$" and the one character after it close the reference.
constexpr size_t kReferenceEndChars = 2;

}  // namespace

std::u16string EnvironmentUrl(std::u16string_view address) {
  std::u16string url = u"/";
  url += address;
  url += u"/DHROOT";
  return url;
}

std::optional<EnvironmentReference> FindEnvironmentReference(std::u16string_view path) {
  if (path.empty() || path.front() != u'(') return std::nullopt;
  const size_t dollar = path.find(u'$');
  if (dollar == std::u16string_view::npos) return std::nullopt;
  // Clamping keeps substr in range: for "(HOME$" the "$" sits at 5, 5 + 2 = 7 becomes 6, and the
  // rest is empty.
  const size_t restStart = std::min(dollar + kReferenceEndChars, path.size());
  return EnvironmentReference{path.substr(1, dollar - 1), path.substr(restStart)};
}
