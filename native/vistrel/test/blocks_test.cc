#include "blocks.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <Block.h>
#include <objc/runtime.h>

namespace vistrel {
namespace {

// The head every block shares: what a callee uses to call one.
struct BlockHead {
  void* isa;
  int flags;
  int reserved;
  void (*invoke)(void* block, id first, id second);
};

void call(void* block, id first, id second) {
  static_cast<BlockHead*>(block)->invoke(block, first, second);
}

TEST(Blocks, HeapCopiesOwnTheCallableUntilTheLastRelease) {
  auto seen = std::make_shared<std::vector<id>>();
  id marker = reinterpret_cast<id>(seen.get());
  {
    blocks::HeapBlock block = blocks::copy_block<void(id, id)>([seen](id first, id second) {
      seen->insert(seen->end(), {first, second});
    });
    EXPECT_EQ(seen.use_count(), 2);  // only the heap block's copy; the literal is gone

    // A callee keeps the block as ScreenCaptureKit does: copy, call once, release.
    void* kept = _Block_copy(block.get());
    EXPECT_EQ(kept, block.get());  // a heap block is shared, not copied again
    block.reset();
    EXPECT_EQ(seen.use_count(), 2);
    call(kept, marker, nil);
    _Block_release(kept);
  }
  EXPECT_EQ(seen.use_count(), 1);
  EXPECT_EQ(*seen, (std::vector<id>{marker, nil}));
}

TEST(Blocks, MovedHolderReleasesOnce) {
  auto token = std::make_shared<int>(0);
  blocks::HeapBlock first = blocks::copy_block<void(id)>([token](id) {});
  blocks::HeapBlock second = std::move(first);
  EXPECT_EQ(first.get(), nullptr);
  first = std::move(second);
  EXPECT_EQ(token.use_count(), 2);
  first.reset();
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace vistrel
