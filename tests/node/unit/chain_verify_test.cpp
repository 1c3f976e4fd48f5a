// The check of a whole chain: the first block at fault and why, whichever
// check it fails; and with a list of trusted hashes, blocks on it are taken
// without their proof of work.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/chain_verify.hpp"
#include "support/fixtures.hpp"
#include "support/unmined_chain.hpp"
#include "zlt_core/pow.hpp"

namespace {

using zlt_node::HashList;
using zlt_node::verify_chain;
using zlt_node::VerifySettings;

TEST(VerifyChain, FindsTheFirstBlockAtFaultAndWhy) {
    struct Case {
        std::string name;
        std::function<void(zlt_core::Chain&)> damage;
        std::optional<zlt_node::VerifyFault> fault;  // none: the chain is valid
    };
    const std::vector<Case> cases = {
        {"the chain as mined", [](zlt_core::Chain&) {}, std::nullopt},
        {"a broken link", [](zlt_core::Chain& c) { c.blocks[3].header.prev_block_hash[5] ^= 1; },
         zlt_node::VerifyFault{3, "prev_block_hash does not match local tip"}},
        // The changed output also breaks the next block's link: the merkle root, lower, is the first fault.
        {"a transaction changed under its merkle root",
         [](zlt_core::Chain& c) { c.blocks[2].transactions[0].outputs[0].value += 1; },
         zlt_node::VerifyFault{2, "invalid merkle root"}},
        {"a nonce changed", [](zlt_core::Chain& c) { c.blocks[4].header.nonce += 1; },
         zlt_node::VerifyFault{4, "invalid PoW"}},
        {"a block missing", [](zlt_core::Chain& c) { c.blocks.erase(c.blocks.begin() + 2); },
         zlt_node::VerifyFault{2, "unexpected height: got 3, expected 2"}},
        {"a genesis of another height", [](zlt_core::Chain& c) { c.blocks[0].header.height = 1; },
         zlt_node::VerifyFault{0, "unexpected height: got 1, expected 0"}},
    };
    for (const Case& c : cases) {
        zlt_core::Chain chain = zlt_test::chain_5();
        c.damage(chain);
        std::vector<std::uint64_t> progress;
        const auto verified =
            verify_chain(chain, {.threads = 2, .progress = [&](std::uint64_t done) { progress.push_back(done); }});
        if (!c.fault) {
            ASSERT_TRUE(verified.has_value()) << c.name << ": " << verified.error().reason;
            EXPECT_EQ(verified->blocks, 6u) << c.name;
            EXPECT_EQ(verified->vouched, 0u) << c.name;
            EXPECT_EQ(progress, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6})) << c.name;
            continue;
        }
        ASSERT_FALSE(verified.has_value()) << c.name;
        EXPECT_EQ(verified.error().height, c.fault->height) << c.name;
        EXPECT_EQ(verified.error().reason, c.fault->reason) << c.name;
        EXPECT_EQ(progress.size(), c.fault->height) << c.name << ": the blocks below the fault passed";
    }
}

// The unmined chain's proofs of work miss the target, so only the list lets it pass.
TEST(VerifyChain, TakesBlocksOnTheListWithoutTheirProofOfWorkAndChecksTheRest) {
    const zlt_core::Chain chain = zlt_test::unmined_chain(12);
    ASSERT_FALSE(zlt_core::meets_target(zlt_core::pow_hash(chain.blocks[9].header)));
    zlt_core::Chain listed = chain;
    listed.blocks.resize(9);  // the list ends below block 9
    const HashList list = HashList::of_chain(listed);

    const auto verified = verify_chain(chain, {.assume_valid = &list, .threads = 2});
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().height, 9u);
    EXPECT_EQ(verified.error().reason, "invalid PoW");

    const HashList whole = HashList::of_chain(chain);
    const auto all_listed = verify_chain(chain, {.assume_valid = &whole, .threads = 2});
    ASSERT_TRUE(all_listed.has_value()) << all_listed.error().reason;
    EXPECT_EQ(all_listed->blocks, 13u);
    EXPECT_EQ(all_listed->vouched, 12u);

    // On the list or not, the cheap checks still run.
    zlt_core::Chain relinked = chain;
    relinked.blocks[5].transactions[0].outputs[0].value += 1;
    const auto damaged = verify_chain(relinked, {.assume_valid = &whole, .threads = 2});
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(damaged.error().height, 5u);
    EXPECT_EQ(damaged.error().reason, "invalid merkle root");

    const auto with_rules = verify_chain(
        chain, {.assume_valid = &whole,
                .threads = 1,
                .block_rules = [](const zlt_core::Chain&, std::size_t position) -> std::optional<std::string> {
                    if (position == 7) return "a rule broken";
                    return std::nullopt;
                }});
    ASSERT_FALSE(with_rules.has_value());
    EXPECT_EQ(with_rules.error().height, 7u);
    EXPECT_EQ(with_rules.error().reason, "a rule broken");
}

}  // namespace
