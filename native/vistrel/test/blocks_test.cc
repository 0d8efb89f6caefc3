#include "blocks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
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

// The frameworks read a block's type signature, as the compiler writes it for every block, and
// the blocks runtime the layout word after it.
TEST(Blocks, CarryTheirTypeSignature) {
  struct Descriptor {
    unsigned long reserved;
    unsigned long size;
    void (*copy)();
    void (*dispose)();
    const char* signature;
    const char* layout;
  };
  struct Head {
    void* isa;
    int flags;
    int reserved;
    void (*invoke)();
    const Descriptor* descriptor;
  };
  const struct {
    blocks::HeapBlock block;
    std::string signature;
  } cases[] = {
      {blocks::copy_block<void(id)>([](id) {}), "v16@?0@8"},
      {blocks::copy_block<void(id, id)>([](id, id) {}), "v24@?0@8@16"},
  };
  for (const auto& c : cases) {
    const auto* head = static_cast<const Head*>(c.block.get());
    EXPECT_NE(head->flags & blocks::BLOCK_HAS_SIGNATURE, 0);
    EXPECT_NE(head->flags & blocks::BLOCK_HAS_COPY_DISPOSE, 0);
    EXPECT_EQ(head->descriptor->signature, c.signature);
    EXPECT_EQ(head->descriptor->layout, nullptr);
  }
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
