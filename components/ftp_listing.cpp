/*
 * Reads the text an FTP server sends for a directory listing. ListingText gathers the bytes up to
 * a fixed bound, ListingLines splits them into lines, ParseMlsdLine takes a line apart into type
 * and name, and SafeEntryName vets the name. RemovableEntries chains these for a tree removal and
 * refuses the whole listing at the first bad line.
 */
#include "components/ftp_listing.h"

#include <cctype>
#include <utility>

namespace ferrow {

bool ListingText::Append(const char* data, std::size_t size) {
  // text_ never exceeds kMaxListingBytes, so the subtraction cannot wrap. With 1048000 bytes kept,
  // 600 more exceed the 576 left and are refused, and so is every later Append.
  if (overflowed_ || size > kMaxListingBytes - text_.size()) {
    overflowed_ = true;
    return false;
  }
  text_.append(data, size);
  return true;
}

std::vector<std::string> ListingLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    // "a\r\nb\n\n" gives "a" and "b", and a last line without LF is kept.
    start = end + 1;
  }
  return lines;
}

std::optional<MlsdEntry> ParseMlsdLine(const std::string& line) {
  const std::size_t space = line.find(' ');
  if (space == std::string::npos) return std::nullopt;
  std::string facts = line.substr(0, space);
  for (char& c : facts) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = facts.find("type=");
  // The type fact must open the facts or follow a ';'.
  if (at != 0 && (at == std::string::npos || facts[at - 1] != ';')) return std::nullopt;
  return MlsdEntry{facts.substr(at + 5, facts.find(';', at) - (at + 5)), line.substr(space + 1)};
}

bool SafeEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto unit = static_cast<unsigned char>(c);
    if (c == '/' || unit < 0x20 || unit == 0x7F) return false;
  }
  return true;
}

std::optional<std::vector<MlsdEntry>> RemovableEntries(const std::string& text, std::string* refused) {
  std::vector<MlsdEntry> entries;
  for (const std::string& line : ListingLines(text)) {
    std::optional<MlsdEntry> entry = ParseMlsdLine(line);
    // cdir and pdir entries are skipped before the name check, which would refuse their "." and
    // ".." names.
    if (entry && (entry->type == "cdir" || entry->type == "pdir")) continue;
    if (!entry || !SafeEntryName(entry->name)) {
      *refused = line;
      return std::nullopt;
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace ferrow
