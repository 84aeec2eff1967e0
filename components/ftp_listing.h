// The reading of an FTP server's directory listings (MLSD lines and NLST names) for the
// file transfer component. A listing is the server's word: its size is bounded, and a
// name that could lead a recursive removal out of its tree or into another command is
// refused rather than followed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrow {

// The most listing text one directory may send; more fails the listing.
constexpr std::size_t kMaxListingBytes = 1 << 20;

// A listing as it arrives, kept up to kMaxListingBytes.
class ListingText {
 public:
  // False, keeping nothing of it, when the text would grow beyond the bound.
  bool Append(const char* data, std::size_t size);
  bool Overflowed() const { return overflowed_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  bool overflowed_ = false;
};

// The lines of a listing: split at LF, one trailing CR dropped, empty lines left out.
std::vector<std::string> ListingLines(const std::string& text);

// One MLSD line: "fact=value;fact=value; name". The type fact, lower-cased, and the name.
struct MlsdEntry {
  std::string type;
  std::string name;
};

// The entry of one line; nullopt when the line is not "facts name" with a type fact
// among the facts (curl reads listings as text and turns a lone CR into a line end, so
// a name with a CR in it arrives as a line that is no MLSD line).
std::optional<MlsdEntry> ParseMlsdLine(const std::string& line);

// Whether a listed name names one entry inside its directory: not empty, not "." or
// "..", and without '/' or a control character (CR or LF would end an FTP command).
bool SafeEntryName(std::string_view name);

// The entries of an MLSD listing that a removal goes into, in order; the "cdir" and
// "pdir" entries are passed over. nullopt, with the refused line in *refused, when
// any line is no MLSD line or names an entry whose name is not safe.
std::optional<std::vector<MlsdEntry>> RemovableEntries(const std::string& text, std::string* refused);

}  // namespace ferrow
