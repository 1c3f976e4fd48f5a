// Sync with a list of trusted block hashes: blocks on the list are imported
// without their proof of work (the chains here are unmined, so a computed
// proof of work would refuse them), and every other block is checked in full
// with the lines of any sync.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_peer.hpp"
#include "hash_list.hpp"
#include "p2p.hpp"
#include "sync_fixture.hpp"
#include "unmined_chain.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/pow.hpp"

namespace {

using zlt_core::Chain;
using zlt_test::imported_line;
using zlt_test::SyncWithPeer;

Chain prefix_of(const Chain& chain, std::size_t tip) {
    Chain prefix = chain;
    prefix.blocks.resize(tip + 1);
    return prefix;
}

// The chain with its blocks from `height` on replaced by others of the same
// heights, stamped later: a fork the list does not hold.
Chain forked_at(const Chain& chain, std::uint64_t height) {
    Chain fork = prefix_of(chain, height - 1);
    std::uint64_t stamp = 1'800'000'000;
    for (std::uint64_t next = height; next <= chain.tip_height(); ++next) {
        fork.blocks.push_back(fork.next_block_candidate("zlt1fork", [&stamp] { return ++stamp; }));
    }
    return fork;
}

TEST_F(SyncWithPeer, ImportsListedBlocksWithoutTheirProofOfWorkAndChecksTheRestInFull) {
    const Chain trusted = zlt_test::unmined_chain(12);
    struct Case {
        std::string name;
        Chain served;          // what the peer holds
        std::size_t listed_tip;  // the list holds heights 0 to this
        std::uint64_t refused;   // the first block checked in full, refused for its proof of work
    };
    const std::vector<Case> cases = {
        {"a fork the list does not hold", forked_at(trusted, 10), 12, 10},
        {"blocks above the list", trusted, 8, 9},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(zlt_core::meets_target(zlt_core::pow_hash(c.served.blocks[c.refused].header))) << c.name;
        settings_.assume_valid = std::make_shared<zlt_node::HashList>(
            zlt_node::HashList::of_chain(prefix_of(trusted, c.listed_tip)));
        zlt_test::FakePeer peer(zlt_test::serve_chain(c.served));
        const Outcome outcome = sync(peer.address(), prefix_of(trusted, 0));
        ASSERT_TRUE(outcome.result.has_value()) << c.name << ": " << outcome.result.error();

        std::vector<std::string> expected_out = {
            zlt_test::syncing_line(peer.address(), 12, 0),
            "P2P: adopted genesis block from " + peer.address() + ", local height now 0",
        };
        for (std::uint64_t height = 1; height < c.refused; ++height) {
            expected_out.push_back(imported_line(height, peer.address()));
        }
        EXPECT_EQ(outcome.console.out, expected_out) << c.name;
        EXPECT_EQ(outcome.console.err, (std::vector<std::string>{"P2P: rejected block #" + std::to_string(c.refused) +
                                                                 " from " + peer.address() + ": invalid PoW"}))
            << c.name;
        EXPECT_EQ(local_chain(), prefix_of(trusted, c.refused - 1)) << c.name;
        EXPECT_EQ(zlt_test::read_file(chain_path_), zlt_core::to_json_pretty(prefix_of(trusted, c.refused - 1)))
            << c.name;
    }
}

}  // namespace
