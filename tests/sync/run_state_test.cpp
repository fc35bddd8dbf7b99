#include "sync/run_state.h"

#include <gtest/gtest.h>

namespace vellumark::sync {
namespace {

TEST(SyncRunState, OnePermitGivenBackOnRelease) {
  SyncRunState state;
  {
    auto first = state.try_acquire();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(state.try_acquire().has_value());
    auto moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(state.try_acquire().has_value()) << "moving the permit keeps it held";
  }
  EXPECT_TRUE(state.try_acquire().has_value());
}

}  // namespace
}  // namespace vellumark::sync
