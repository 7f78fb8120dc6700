// The stash of waiting-clause blocks: a deep generator's blocks stay ready for its next run across
// a few full collections (each trim), so the run does not fault all those pages in again.
#include <gtest/gtest.h>

#include <cstring>

#include "vm/waiting_buffer.h"

namespace {

namespace blocks = varneth::vm::waiting_blocks;

TEST(WaitingBlocks, StashedBlocksOutlastAFewTrims) {
  // Larger than any block another test leaves, and past the allocator's mapping threshold: a block
  // freed and asked for again would come back as fresh zeroed pages, without the marks.
  constexpr size_t kBytes = size_t{64} << 20;
  const char mark[] = "generator pages";
  size_t bytes = kBytes;
  char* block = static_cast<char*>(blocks::take(bytes));
  std::memcpy(block, mark, sizeof mark);
  std::memcpy(block + bytes - sizeof mark, mark, sizeof mark);
  blocks::give(block, bytes);
  for (int i = 0; i < 3; ++i) blocks::trim();
  size_t again = kBytes;
  char* taken = static_cast<char*>(blocks::take(again));
  ASSERT_EQ(again, bytes);
  EXPECT_EQ(std::memcmp(taken, mark, sizeof mark), 0);
  EXPECT_EQ(std::memcmp(taken + again - sizeof mark, mark, sizeof mark), 0);
  blocks::give(taken, again);
  for (int i = 0; i < 4; ++i) blocks::trim();  // untaken through all of them: back to the system
}

}  // namespace
