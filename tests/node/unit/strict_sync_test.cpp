// Sync attempts of a node with the block rules (--strict-blocks) against
// scripted peers serving forged blocks whose proof of work holds: each is
// refused with its line and kept out of the chain, its file and the replies
// to other nodes; without the rules, each is imported as ever.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "protocols/p2p_answers.hpp"
#include "services/p2p.hpp"
#include "support/fake_peer.hpp"
#include "support/fixtures.hpp"
#include "support/sync_fixture.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/json.hpp"

namespace zlt_node::p2p {
namespace {

using zlt_core::Block;
using zlt_core::Chain;
using zlt_test::FakePeer;
using zlt_test::imported_line;
using zlt_test::serve_chain;
using zlt_test::syncing_line;
using zlt_test::SyncWithPeer;

// Block 6 of every chain below is stamped 1765497660; this clock is a
// minute later.
constexpr std::uint64_t kNow = 1765497720;

class StrictSync : public SyncWithPeer {
protected:
    void use_rules(bool strict) {
        policy_ = zlt_core::BlockPolicy{.strict = strict, .clock = [this] { return now_.load(); }};
    }

    std::string rejected_line(std::uint64_t height, const std::string& peer, const std::string& reason) const {
        return "P2P: rejected block #" + std::to_string(height) + " from " + peer + ": " + reason;
    }

    // What this node answers another that asks for `height`.
    std::string served(std::uint64_t height) {
        const RequestAnswer answer = answer_request("GET_BLOCK height=" + std::to_string(height), *chain_);
        return answer.reply;
    }

    std::atomic<std::uint64_t> now_{kNow};
};

// The blocks of chain_5_next_forged.json, in its order, each at height 6 on
// chain_5.json with a valid proof of work.
enum Forged : std::size_t {
    reward_plus_one,
    reward_minus_one,
    two_outputs,
    two_transactions,
    an_input,
    lock_time_1,
    version_2,
    difficulty_9,
    outputs_overflow,
    timestamp_at_median,
};

TEST_F(StrictSync, RefusesEachForgedBlockThatTheDefaultRulesImport) {
    const Chain forged = zlt_test::load_fixture_chain("chain_5_next_forged.json");
    // Block 6 of chain_200.json is the block mined on chain_5.json.
    const Block mined = zlt_test::load_fixture_chain("chain_200.json").blocks.at(6);
    const struct {
        std::string name;
        Block block;
        std::uint64_t now;
        std::string refusal;  // with the rules; "" when taken
    } cases[] = {
        {"one more than the reward", forged.blocks.at(reward_plus_one), kNow,
         "unexpected reward: paid 7201, expected 7200"},
        {"one less than the reward", forged.blocks.at(reward_minus_one), kNow,
         "unexpected reward: paid 7199, expected 7200"},
        {"two outputs that make the reward", forged.blocks.at(two_outputs), kNow, ""},
        {"two transactions", forged.blocks.at(two_transactions), kNow,
         "unexpected transaction count: got 2, expected 1"},
        {"an input", forged.blocks.at(an_input), kNow, "unexpected transaction inputs: got 1, expected none"},
        {"lock time 1", forged.blocks.at(lock_time_1), kNow, "unexpected lock time: got 1, expected 0"},
        {"version 2", forged.blocks.at(version_2), kNow, "unexpected block version: got 2, expected 1"},
        {"difficulty 9", forged.blocks.at(difficulty_9), kNow, "unexpected difficulty: got 9, expected 8"},
        {"outputs that pass 2^64 and wrap to the reward", forged.blocks.at(outputs_overflow), kNow,
         "outputs overflow: 18446744073709551615 + 7201 passes 18446744073709551615"},
        {"stamped at the median", forged.blocks.at(timestamp_at_median), kNow,
         "timestamp too early: got 1765497630, expected above the median 1765497630"},
        {"stamped 2 hours and 1 second ahead of the clock", mined, 1765497660 - 7201,
         "timestamp too far ahead: got 1765497660, expected at most 1765497659 (2 hours past the local clock)"},
        {"as mined", mined, kNow, ""},
    };
    for (const bool strict : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (strict ? " (strict)" : " (default)"));
            std::filesystem::remove(chain_path_);
            use_rules(strict);
            now_ = c.now;
            Chain peer_chain = zlt_test::chain_5();
            peer_chain.blocks.push_back(c.block);
            FakePeer peer(serve_chain(peer_chain));
            const auto outcome = sync(peer.address(), zlt_test::chain_5());
            ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();

            if (strict && !c.refusal.empty()) {
                EXPECT_EQ(outcome.console.out, std::vector{syncing_line(peer.address(), 6, 5)});
                EXPECT_EQ(outcome.console.err, std::vector{rejected_line(6, peer.address(), c.refusal)});
                EXPECT_EQ(local_chain(), zlt_test::chain_5());
                EXPECT_FALSE(std::filesystem::exists(chain_path_));
                EXPECT_TRUE(served(6).starts_with("BLOCK_NOT_FOUND")) << served(6);
            } else {
                EXPECT_EQ(outcome.console.out,
                          (std::vector{syncing_line(peer.address(), 6, 5), imported_line(6, peer.address())}));
                EXPECT_TRUE(outcome.console.err.empty());
                EXPECT_EQ(local_chain(), peer_chain);
                EXPECT_EQ(zlt_test::read_file(chain_path_), zlt_core::to_json_pretty(peer_chain));
                EXPECT_EQ(served(6), zlt_test::block_reply(6, c.block));
            }
        }
    }
}

// Refused only for running ahead of the clock, the block is asked for again
// at the next attempt, and taken once the clock has caught up.
TEST_F(StrictSync, AsksAgainForABlockThatWasAheadOfTheClock) {
    const Chain peer_chain = zlt_test::chain_5_prefix(4);
    use_rules(true);
    now_ = peer_chain.tip().header.timestamp - 7201;
    FakePeer peer(serve_chain(peer_chain));
    const auto first = sync(peer.address(), zlt_test::chain_5_prefix(3));
    ASSERT_TRUE(first.result.has_value()) << first.result.error();
    EXPECT_EQ(first.console.err.size(), 1u);
    EXPECT_EQ(local_chain(), zlt_test::chain_5_prefix(3));

    now_ = peer_chain.tip().header.timestamp - 7200;
    const auto second = sync_again(peer.address());
    ASSERT_TRUE(second.result.has_value()) << second.result.error();
    EXPECT_EQ(second.console.out, (std::vector{syncing_line(peer.address(), 4, 3), imported_line(4, peer.address())}));
    EXPECT_TRUE(second.console.err.empty());
    EXPECT_EQ(local_chain(), peer_chain);
}

// A peer's genesis paying itself 2^64 - 1: refused at height 0 with the
// rules, adopted without them.
TEST_F(StrictSync, RefusesAForgedGenesisThatTheDefaultRulesAdopt) {
    Block forged = Chain::new_chain([] { return kNow; }).blocks[0];
    forged.transactions[0].outputs.push_back(zlt_core::TxOutput{UINT64_MAX, {}, "attacker"});
    forged.header.merkle_root = zlt_core::compute_merkle_root(forged.transactions);
    const Chain local = Chain::new_chain([] { return std::uint64_t{1'000'000'000}; });

    for (const bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "strict" : "default");
        std::filesystem::remove(chain_path_);
        use_rules(strict);
        FakePeer peer(serve_chain(Chain{{forged}}, {{"STATUS?", "STATUS height=1 total_mined=0\n"}}));
        const auto outcome = sync(peer.address(), local);
        ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
        if (strict) {
            EXPECT_EQ(outcome.console.out, std::vector{syncing_line(peer.address(), 1, 0)});
            EXPECT_EQ(outcome.console.err,
                      std::vector{rejected_line(0, peer.address(),
                                                "unexpected reward: paid 18446744073709551615, expected 0")});
            EXPECT_EQ(local_chain(), local);
            EXPECT_FALSE(std::filesystem::exists(chain_path_));
        } else {
            EXPECT_EQ(outcome.console.out, (std::vector<std::string>{syncing_line(peer.address(), 1, 0),
                                                                     "P2P: adopted genesis block from " +
                                                                         peer.address() + ", local height now 0"}));
            EXPECT_EQ(local_chain(), Chain{{forged}});
            EXPECT_EQ(chain_->read().balance_of_address("attacker"), UINT64_MAX);
        }
    }
}

// The branch of a peer's longer chain (--reorg-depth) meets the rules as a
// whole before it replaces any block: a branch whose lowest block runs ahead
// of the clock is not switched to (its top block is then refused as any
// block that does not link), and is once the clock has caught up.
TEST_F(StrictSync, SwitchesToAPeersBranchOnlyWhenEveryBlockOfItMeetsTheRules) {
    Chain peer_chain = zlt_test::load_fixture_chain("chain_200.json");
    peer_chain.blocks.resize(9);
    Chain local = zlt_test::chain_5();
    local.blocks.push_back(zlt_test::load_fixture_block("chain_5_next_difficulty_max.json"));
    settings_.reorg_depth = 1;
    use_rules(true);
    now_ = peer_chain.blocks[6].header.timestamp - 7201;
    FakePeer peer(serve_chain(peer_chain));

    const auto first = sync(peer.address(), local);
    ASSERT_TRUE(first.result.has_value()) << first.result.error();
    EXPECT_EQ(first.console.out, std::vector{syncing_line(peer.address(), 8, 6)});
    EXPECT_EQ(first.console.err,
              std::vector{rejected_line(7, peer.address(), "prev_block_hash does not match local tip")});
    EXPECT_EQ(local_chain(), local);

    now_ = kNow;
    const auto second = sync_again(peer.address());
    ASSERT_TRUE(second.result.has_value()) << second.result.error();
    EXPECT_EQ(second.console.out, (std::vector<std::string>{syncing_line(peer.address(), 8, 6),
                                                            "P2P: switched to the chain of " + peer.address() +
                                                                " at height 5: 1 blocks replaced, new height 7",
                                                            imported_line(8, peer.address())}));
    EXPECT_TRUE(second.console.err.empty());
    EXPECT_EQ(local_chain(), peer_chain);
}

// A strict node takes a genesis like its own, which pays nothing and has no
// output at all.
TEST_F(StrictSync, AdoptsAGenesisWithoutOutputs) {
    use_rules(true);
    FakePeer peer(serve_chain(zlt_test::chain_5()));
    const auto outcome = sync(peer.address(), Chain::new_chain([] { return std::uint64_t{1'000'000'000}; }));
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    EXPECT_TRUE(outcome.console.err.empty()) << outcome.console.err.front();
    EXPECT_EQ(local_chain(), zlt_test::chain_5());
}

// With a pinned genesis the node never asks for a peer's: a peer on another
// network is refused at its first block with the link refusal.
TEST_F(StrictSync, APinnedGenesisIsNeverReplaced) {
    settings_.adopt_peer_genesis = false;
    const Chain local = Chain::new_chain([] { return std::uint64_t{1'000'000'000}; });
    FakePeer peer(serve_chain(zlt_test::chain_5()));
    const auto outcome = sync(peer.address(), local);
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    EXPECT_EQ(outcome.console.out, std::vector{syncing_line(peer.address(), 5, 0)});
    EXPECT_EQ(outcome.console.err,
              std::vector{rejected_line(1, peer.address(), "prev_block_hash does not match local tip")});
    EXPECT_EQ(local_chain(), local);
    const auto requests = peer.requests_once_ended();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET_BLOCK height=0"), 0);
}

}  // namespace
}  // namespace zlt_node::p2p
