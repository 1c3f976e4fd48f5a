/*
 * Checks that the total mined reward read through a shared chain handle stays correct when read
 * twice, when a block is appended under the lock, and when the whole block list is replaced.
 */
#include "shared_chain.hpp"

#include <gtest/gtest.h>

namespace zlt_node {
namespace {

zlt_core::Block block_paying(std::uint64_t height, std::uint64_t value) {
    zlt_core::Block block;
    block.header.height = height;
    block.transactions.push_back({.version = 1, .inputs = {}, .outputs = {{value, {}, "a"}}, .lock_time = 0});
    return block;
}

TEST(SharedChain, RememberedTotalFollowsEveryChange) {
    // The genesis output does not count: blocks paying 5 and 7200 give 7200, one more paying 100
    // gives 7300, and a genesis-only chain gives 0.
    const ChainHandle handle = SharedChain::make(zlt_core::Chain{{block_paying(0, 5), block_paying(1, 7200)}});
    EXPECT_EQ(handle->read().total_mined_reward(), 7200u);
    EXPECT_EQ(handle->read().total_mined_reward(), 7200u);

    handle->lock()->blocks.push_back(block_paying(2, 100));
    EXPECT_EQ(handle->read().total_mined_reward(), 7300u);

    // Replacing the whole chain (as a genesis adoption does) counts as a change too.
    handle->lock()->blocks = {block_paying(0, 9)};
    const auto chain = handle->read();
    EXPECT_EQ(chain.total_mined_reward(), 0u);
    // The read view's own total must equal the total of the chain it points to.
    EXPECT_EQ(chain.total_mined_reward(), chain->total_mined_reward());
}

}  // namespace
}  // namespace zlt_node
