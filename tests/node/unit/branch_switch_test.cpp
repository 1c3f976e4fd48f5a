// --reorg-depth: a peer whose longer chain forked from ours below our tip,
// served by a scripted peer from prepared branches. The peer's chain is the
// committed 200-block fixture (valid proof of work); the local chains share
// its first blocks and go on with blocks of their own.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "protocols/rpc_routes.hpp"
#include "support/fake_peer.hpp"
#include "support/fixtures.hpp"
#include "support/ledger_samples.hpp"
#include "support/sync_fixture.hpp"
#include "support/test_support.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/pow.hpp"

namespace zlt_node::p2p {
namespace {

using zlt_core::Block;
using zlt_core::Chain;
using zlt_test::FakePeer;
using zlt_test::imported_line;
using zlt_test::requests_for_heights;
using zlt_test::serve_chain;
using zlt_test::syncing_line;

const Chain& peer_chain() {
    static const Chain chain = zlt_test::load_fixture_chain("chain_200.json");
    return chain;
}

Chain peer_prefix(std::size_t tip) {
    Chain prefix = peer_chain();
    prefix.blocks.resize(tip + 1);
    return prefix;
}

// The peer's blocks up to `fork`, then blocks of our own up to `tip`.
Chain forked_local(std::size_t fork, std::size_t tip) {
    Chain chain = peer_prefix(fork);
    for (std::uint64_t height = fork + 1; height <= tip; ++height) {
        chain.blocks.push_back(zlt_test::samples::paying_block(height, 7200, "zlt1local"));
    }
    return chain;
}

// The peer's chain up to `tip` with the nonce of block `bad` changed so that
// its proof of work fails; the blocks above it link to it again.
Chain with_bad_proof_of_work(std::size_t tip, std::size_t bad) {
    Chain chain = peer_prefix(tip);
    zlt_core::BlockHeader& header = chain.blocks[bad].header;
    do {
        ++header.nonce;
    } while (zlt_core::meets_target(zlt_core::pow_hash(header)));
    for (std::size_t height = bad + 1; height <= tip; ++height) {
        chain.blocks[height].header.prev_block_hash = zlt_core::hash_block_header(chain.blocks[height - 1].header);
    }
    return chain;
}

std::string switched_line(const std::string& peer, std::uint64_t fork, std::uint64_t replaced,
                          std::uint64_t new_height) {
    return "P2P: switched to the chain of " + peer + " at height " + std::to_string(fork) + ": " +
           std::to_string(replaced) + " blocks replaced, new height " + std::to_string(new_height);
}

std::string rejected_line(std::uint64_t height, const std::string& peer) {
    return "P2P: rejected block #" + std::to_string(height) + " from " + peer +
           ": prev_block_hash does not match local tip";
}

class BranchSwitch : public zlt_test::SyncWithPeer {};

TEST_F(BranchSwitch, AForkOneBlockDeepIsSwitchedToAndTheRestImported) {
    settings_.reorg_depth = 1;
    Chain local = zlt_test::chain_5();  // the peer's first six blocks
    local.blocks.push_back(zlt_test::load_fixture_block("chain_5_next_difficulty_0.json"));
    FakePeer peer(serve_chain(peer_prefix(9)));
    const Outcome outcome = sync(peer.address(), local);
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();

    const std::string& address = peer.address();
    EXPECT_EQ(outcome.console.out,
              (std::vector<std::string>{syncing_line(address, 9, 6), switched_line(address, 5, 1, 7),
                                        imported_line(8, address), imported_line(9, address)}));
    EXPECT_TRUE(outcome.console.err.empty());
    EXPECT_EQ(peer.requests(), requests_for_heights({7, 6, 8, 9}));
    EXPECT_EQ(local_chain(), peer_prefix(9));
    EXPECT_EQ(zlt_test::read_file(chain_path_), zlt_core::to_json_pretty(peer_prefix(9)));
    // Queries answer from the new chain.
    EXPECT_EQ(rpc::route("/status", *chain_).body, R"({"height":9,"total_mined":64800})");
    EXPECT_EQ(rpc::route("/block/6", *chain_).body, zlt_core::to_json_compact(peer_chain().blocks[6]));
}

TEST_F(BranchSwitch, AForkAsDeepAsTheReorgDepthIsSwitchedTo) {
    settings_.reorg_depth = 5;
    FakePeer peer(serve_chain(peer_prefix(10)));
    const Outcome outcome = sync(peer.address(), forked_local(2, 7));
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();

    const std::string& address = peer.address();
    EXPECT_EQ(outcome.console.out,
              (std::vector<std::string>{syncing_line(address, 10, 7), switched_line(address, 2, 5, 8),
                                        imported_line(9, address), imported_line(10, address)}));
    EXPECT_TRUE(outcome.console.err.empty());
    // Six blocks asked for, the reorg depth plus one, before the switch.
    EXPECT_EQ(peer.requests(), requests_for_heights({8, 7, 6, 5, 4, 3, 9, 10}));
    EXPECT_EQ(local_chain(), peer_prefix(10));
    EXPECT_EQ(zlt_test::read_file(chain_path_), zlt_core::to_json_pretty(peer_prefix(10)));
    EXPECT_EQ(rpc::route("/balance/zlt1local", *chain_).body, R"({"address":"zlt1local","balance":0})");
}

// Every way a switch can be refused: nothing changes, and the peer's block
// above our tip gets the line it always got. A peer that cannot give what it
// announces costs at most the reorg depth plus one blocks.
TEST_F(BranchSwitch, NothingChangesWhenNoBranchCanBeSwitchedTo) {
    Chain other_genesis = Chain::new_chain([] { return std::uint64_t{1'000'000'000}; });
    for (std::uint64_t height = 1; height <= 3; ++height) {
        other_genesis.blocks.push_back(zlt_test::samples::paying_block(height, 7200, "zlt1local"));
    }
    Chain equal_height = zlt_test::chain_5();
    equal_height.blocks.push_back(zlt_test::load_fixture_block("chain_5_next_difficulty_0.json"));
    struct Case {
        std::string name;
        Chain local;
        Chain peer;
        unsigned depth;
        std::vector<std::string> requests;
        bool syncs;  // the peer is ahead
    };
    const std::vector<Case> cases = {
        {"a fork one block deeper than the depth", forked_local(2, 7), peer_prefix(10), 4,
         requests_for_heights({8, 7, 6, 5, 4}), true},
        {"another genesis block", other_genesis, peer_prefix(6), 100, requests_for_heights({4, 3, 2, 1}), true},
        {"a bad proof of work inside the branch", forked_local(2, 7), with_bad_proof_of_work(10, 5), 5,
         requests_for_heights({8, 7, 6, 5, 4, 3}), true},
        {"a branch of equal height", equal_height, peer_prefix(6), 100, requests_for_heights({}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings_.reorg_depth = c.depth;
        std::filesystem::remove(chain_path_);
        FakePeer peer(serve_chain(c.peer));
        const Outcome outcome = sync(peer.address(), c.local);
        ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
        const std::uint64_t above_tip = c.local.tip_height() + 1;
        if (c.syncs) {
            EXPECT_EQ(outcome.console.out,
                      std::vector{syncing_line(peer.address(), c.peer.tip_height(), c.local.tip_height())});
            EXPECT_EQ(outcome.console.err, std::vector{rejected_line(above_tip, peer.address())});
        } else {
            EXPECT_TRUE(outcome.console.out.empty());
            EXPECT_TRUE(outcome.console.err.empty());
        }
        EXPECT_EQ(peer.requests(), c.requests);
        EXPECT_EQ(local_chain(), c.local);
        EXPECT_FALSE(std::filesystem::exists(chain_path_)) << "nothing was saved";
    }
}

// A peer that announces a height it cannot serve, or answers the walk down
// with no block: the attempt ends with that reply's line, nothing changed.
TEST_F(BranchSwitch, APeerThatCannotServeItsBranchEndsTheAttemptWithItsLine) {
    settings_.reorg_depth = 100;
    FakePeer peer(serve_chain(peer_prefix(10), {{"GET_BLOCK height=5", "BLOCK_NOT_FOUND height=5\n"}}));
    const Chain local = forked_local(2, 7);
    const Outcome outcome = sync(peer.address(), local);
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    EXPECT_EQ(outcome.console.err,
              std::vector<std::string>{"P2P: peer " + peer.address() + " reported BLOCK_NOT_FOUND for height 5"});
    EXPECT_EQ(peer.requests(), requests_for_heights({8, 7, 6, 5}));
    EXPECT_EQ(local_chain(), local);
}

}  // namespace
}  // namespace zlt_node::p2p
