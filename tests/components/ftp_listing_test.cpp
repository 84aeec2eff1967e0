// The reading of an FTP server's listings: what a recursive removal may follow, and
// the bound on a listing's size.
#include "components/ftp_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the table: the listing text given to RemovableEntries, whether it must be accepted,
// and, for an accepted row, the names kept in the order they appear in the listing. Refused rows
// leave names empty.
struct ListingCase {
  const char* name;
  std::string listing;
  bool accepted;
  std::vector<std::string> names;  // when accepted
};

// A single bad line refuses the whole listing; it is not skipped. In the first row the cdir "."
// and pdir ".." lines are dropped, and the line with "Type=DIR" still counts, which leaves exactly
// a.txt and sub.
TEST(FtpListing, ARemovalFollowsOnlyNamesInsideItsDirectory) {
  // The NUL row passes an explicit length of 16 ("type=file; x" is 12 bytes, then \0, y, \r, \n).
  // Without it the char-pointer constructor would stop at the embedded NUL and drop "y\r\n".
  const std::vector<ListingCase> cases = {
      {"files and a directory", "type=file;size=1; a.txt\r\nType=DIR;modify=1; sub\r\ntype=cdir; .\r\ntype=pdir; ..\r\n",
       true, {"a.txt", "sub"}},
      {"a name with blanks", "type=file; b c.txt\n", true, {"b c.txt"}},
      {"an empty listing", "", true, {}},
      {"a directory named ..", "type=dir; ..\r\n", false, {}},
      {"a file named .", "type=file; .\r\n", false, {}},
      {"a name with a slash", "type=file; ../../etc/passwd\r\n", false, {}},
      {"a name with a CR", "type=file; x\rRMD y\r\n", false, {}},
      {"a name with a NUL", std::string("type=file; x\0y\r\n", 16), false, {}},
      {"a line that is no MLSD line", "type=file; x\r\nRMD y\r\n", false, {}},
      {"a line without a type fact", "size=1; x\r\n", false, {}},
      {"a type fact inside another", "mytype=file; x\r\n", false, {}},
      {"an empty name", "type=file; \r\n", false, {}},
  };
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string refused;
    const auto entries = ferrow::RemovableEntries(c.listing, &refused);
    // This is an ASSERT, so a wrongly accepted row never reaches the name comparison. The refusal
    // reason is streamed so that a mismatch shows why.
    ASSERT_EQ(entries.has_value(), c.accepted) << refused;
    if (!entries) continue;
    std::vector<std::string> names;
    for (const ferrow::MlsdEntry& entry : *entries) names.push_back(entry.name);
    EXPECT_EQ(names, c.names);
  }
}

// The two halves fill the text up to the bound. One more byte fails and marks it overflowed. After
// that even an empty append fails, and the text keeps exactly kMaxListingBytes, without the extra
// byte.
TEST(FtpListing, AListingBeyondItsBoundKeepsNothingMore) {
  ferrow::ListingText listing;
  const std::string chunk(ferrow::kMaxListingBytes / 2, 'x');
  EXPECT_TRUE(listing.Append(chunk.data(), chunk.size()));
  EXPECT_TRUE(listing.Append(chunk.data(), chunk.size()));
  EXPECT_FALSE(listing.Append("y", 1));
  EXPECT_TRUE(listing.Overflowed());
  EXPECT_FALSE(listing.Append("", 0));
  EXPECT_EQ(listing.Text().size(), ferrow::kMaxListingBytes);
}

}  // namespace
