// Fuzzes the file transfer component's reading of an FTP server's MLSD listing, which
// a recursive removal follows. Every run checks that each entry it would follow names
// one entry inside its directory, and that the listing's lines carry no line end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "components/ftp_listing.h"
#include "fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const std::string& line : ferrow::ListingLines(text))
    FuzzCheck(!line.empty() && line.find('\n') == std::string::npos, "a listing line with a line end");
  std::string refused;
  const auto entries = ferrow::RemovableEntries(text, &refused);
  if (!entries) return 0;
  for (const ferrow::MlsdEntry& entry : *entries) {
    FuzzCheck(ferrow::SafeEntryName(entry.name), "an entry whose name leaves its directory");
    FuzzCheck(entry.name != "." && entry.name != "..", "a dot entry followed");
    FuzzCheck(entry.name.find_first_of("/\r\n") == std::string::npos, "a slash or line end in a name");
    FuzzCheck(entry.type != "cdir" && entry.type != "pdir", "a cdir or pdir entry followed");
  }
  return 0;
}
