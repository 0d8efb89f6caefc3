#include "napi/unique_function.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace {

// Release steps and promise bodies own move-only state and are taken out with std::exchange:
// the state must move with the function, leave the source empty, and be destroyed once.
TEST(UniqueFunctionTest, HoldsMoveOnlyStateAndMovesItOut) {
  int destroyed = 0;
  struct Witness {
    int* destroyed;
    ~Witness() { ++*destroyed; }
  };
  auto state = std::make_unique<Witness>(&destroyed);

  napi::UniqueFunction<int(int)> add;
  EXPECT_FALSE(add);
  add = [state = std::move(state), offset = 40](int value) { return value + offset; };
  ASSERT_TRUE(add);
  EXPECT_EQ(add(2), 42);

  napi::UniqueFunction<int(int)> taken = std::exchange(add, {});
  EXPECT_FALSE(add);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken(1), 41);
  EXPECT_EQ(destroyed, 0);

  taken = {};
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
