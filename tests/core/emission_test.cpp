/*
 * Pins block_reward to zero at height 0 and to a flat 7200 at each sampled height from 1 up to
 * UINT64_MAX.
 */
#include "zlt_core/emission.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace zlt_core {
namespace {

TEST(BlockReward, IsZeroAtGenesisAndFlat7200Elsewhere) {
    EXPECT_EQ(block_reward(0), 0u);
    for (const std::uint64_t height :
         {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{1000}, std::uint64_t{1000000}, UINT64_MAX}) {
        EXPECT_EQ(block_reward(height), 7200u) << height;
    }
}

}  // namespace
}  // namespace zlt_core
