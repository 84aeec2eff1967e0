// How received descriptors are matched to frames: a frame takes the batch that came
// with the read that brought its first byte, of exactly the size it announces; any
// other batch left once the frames it could belong to are complete breaks the
// protocol. The socket tests (connection_test.cpp) cannot cut reads at will; these
// cases name the cuts directly, as stream offsets.
#include <sys/mman.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "rpc/descriptor_passing.h"

namespace {

struct Batch {
  std::uint64_t from, to;  // the stream bytes that came with it
  std::size_t count;
};

struct Frame {
  std::uint64_t start;
  std::size_t announced;
  bool takes;  // whether Take succeeds
};

struct MatchCase {
  const char* name;
  std::vector<Batch> batches;
  std::vector<Frame> frames;  // complete, in order
  std::uint64_t next;         // where the first incomplete frame starts
  bool settled;
};

const MatchCase kCases[] = {
    {"with its frame's first byte", {{0, 100, 1}}, {{0, 1, true}}, 100, true},
    {"with the end of the frame before", {{50, 150, 2}}, {{0, 0, true}, {80, 2, true}}, 150, true},
    {"its frame not yet complete", {{0, 10, 1}}, {}, 0, true},
    {"its frame's header read in a later piece", {{100, 101, 1}}, {{0, 0, true}}, 100, true},
    {"in the middle of a frame's body", {{20, 30, 1}}, {{0, 0, true}}, 100, false},
    {"with a frame that announces none", {{0, 100, 1}}, {{0, 0, true}}, 100, false},
    {"two waiting at once", {{0, 10, 1}, {10, 20, 1}}, {}, 0, false},
    {"a frame that finds none", {}, {{0, 1, false}}, 100, true},
    {"a frame that finds another size", {{0, 100, 2}}, {{0, 1, false}}, 100, false},
    {"after the frame's first byte", {{10, 20, 1}}, {{0, 1, false}}, 100, false},
};

TEST(DescriptorPassingTest, BatchesMatchTheFramesTheyCameWithOrBreakTheProtocol) {
  for (const MatchCase& c : kCases) {
    SCOPED_TRACE(c.name);
    rpc::ArrivedDescriptors arrived;
    for (const Batch& b : c.batches) {
      std::vector<UniqueFd> fds;
      for (std::size_t i = 0; i < b.count; ++i)
        fds.emplace_back(::memfd_create("descriptor_passing_test", MFD_CLOEXEC));
      arrived.Add(b.from, b.to, std::move(fds));
    }
    for (const Frame& f : c.frames) {
      std::vector<UniqueFd> taken;
      EXPECT_EQ(arrived.Take(f.start, f.announced, &taken), f.takes) << "frame at " << f.start;
      EXPECT_EQ(taken.size(), f.takes ? f.announced : 0u);
    }
    EXPECT_EQ(arrived.Settled(c.next), c.settled);
  }
}

}  // namespace
