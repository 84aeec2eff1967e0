// Group names of the settings to ids: known, unknown and empty names, and the same
// answer on every ask.
#include "common/group_id.h"

#include <gtest/gtest.h>

TEST(GroupIdOf, KnownUnknownAndEmptyNames) {
  EXPECT_EQ(GroupIdOf("root"), std::optional<gid_t>(0));
  EXPECT_EQ(GroupIdOf("no-such-group-of-robbrennic"), std::nullopt);
  EXPECT_EQ(GroupIdOf(""), std::nullopt);
  EXPECT_EQ(GroupIdOf("root"), std::optional<gid_t>(0)) << "asked again";
}
