// The block rules (--strict-blocks) and a pinned genesis (--genesis) through
// the real zeltad: start-up on a chain file or a genesis file that breaks
// them, a forged genesis from a peer, a peer on another network, and a
// strict miner followed by a strict node.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/delay_relay.hpp"
#include "support/fake_peer.hpp"
#include "support/fixtures.hpp"
#include "support/node_process.hpp"
#include "support/tcp_client.hpp"
#include "support/test_support.hpp"
#include "zlt_core/exit_status.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/json.hpp"

namespace {

using namespace std::chrono_literals;
using zlt_core::Block;
using zlt_core::Chain;
using zlt_test::FakePeer;
using zlt_test::NodeProcess;
using zlt_test::Stream;

// Exit status every refusal case in this file expects; run_node results are compared against it.
constexpr int kChainRefused = zlt_core::exit_code(zlt_core::ExitStatus::chain_refused);

// Only the data directory and extra arguments are set; every other NodeOptions field keeps its
// default.
zlt_test::NodeOptions node_on(const std::filesystem::path& data_dir, std::vector<std::string> extra) {
    return {.data_dir = data_dir, .extra_arguments = std::move(extra)};
}

// Compact JSON of block 0; the tests compare it with the tail of a GET /block/0 response, which
// carries this same form.
std::string genesis_of(const Chain& chain) { return zlt_core::to_json_compact(chain.blocks.front()); }

// chain_5.json whose last block pays itself a million, its merkle root made
// to match: every check but the block rules passes (proof of work is not
// checked at start-up).
Chain chain_5_paying_a_million() {
    // Index 5 is the block at height 5, the last of the six blocks in chain_5.
    Chain chain = zlt_test::chain_5();
    chain.blocks[5].transactions[0].outputs[0].value = 1'000'000;
    // Recomputing the merkle root keeps the block consistent with itself, so the reward rule is
    // the only check it fails.
    chain.blocks[5].header.merkle_root = zlt_core::compute_merkle_root(chain.blocks[5].transactions);
    return chain;
}

TEST(StrictStart, AChainFileWithAForgedBlockStopsAStrictNodeAndIsLeftAsItIs) {
    zlt_test::TempDir dir;
    const std::string text = zlt_core::to_json_pretty(chain_5_paying_a_million());
    zlt_test::write_file(dir / "chain.json", text);
    // Snapshot of the directory's entry names, compared after the refusal to show that no file was
    // renamed or added.
    const auto names_before = zlt_test::names_in(dir.path());

    // run_node waits for the process to exit and hands back its status and standard error.
    const auto result = zlt_test::run_node(node_on(dir.path(), {"--strict-blocks"}));
    EXPECT_EQ(result.status, kChainRefused);
    EXPECT_EQ(result.err, "Chain file " + (dir / "chain.json").string() +
                              " breaks the block rules at block #5 (unexpected reward: paid 1000000, expected "
                              "7200); not starting, and the file is left as it is\n");
    EXPECT_EQ(zlt_test::read_file(dir / "chain.json"), text);
    EXPECT_EQ(zlt_test::names_in(dir.path()), names_before) << "nothing set aside";

    // Without the rules the same file is loaded as ever.
    NodeProcess node(node_on(dir.path(), {}));
    const auto loaded = node.wait_for_line(Stream::out, "Loaded chain");
    ASSERT_TRUE(loaded.has_value()) << node.text(Stream::err);
    // 1028800 = 4 × 7200 from the untouched blocks plus the 1000000 written into block 5; without
    // the rules the forged reward is counted.
    EXPECT_EQ(*loaded, "Loaded chain at height 5 (total_mined: 1028800 ZLT)");
}

TEST(PinnedGenesis, AGenesisFileThatCannotBeUsedStopsTheNodeBeforeItMakesItsDataDirectory) {
    Block height_1 = zlt_test::chain_5().blocks[1];
    Block wrong_root = zlt_test::chain_5().blocks[0];
    // Flipping one bit of the first byte makes the stored root disagree with the transactions.
    wrong_root.header.merkle_root[0] ^= 1;
    Block paying = zlt_test::chain_5().blocks[0];
    // The extra output of 5 breaks only the genesis reward rule (expected 0), once the root is
    // recomputed; that is why only this case adds --strict-blocks.
    paying.transactions[0].outputs.push_back(zlt_core::TxOutput{5, {}, "zlt1early"});
    paying.header.merkle_root = zlt_core::compute_merkle_root(paying.transactions);
    const struct {
        std::string name;
        std::optional<std::string> content;  // nothing: no file
        std::vector<std::string> extra;
        std::string reason;
    } cases[] = {
        {"no file", std::nullopt, {}, "cannot read it: "},
        {"empty", "", {}, "not a block: "},
        {"not JSON", "genesis\n", {}, "not a block: "},
        {"height 1", zlt_core::to_json_compact(height_1), {}, "height 1, expected 0"},
        {"wrong merkle root", zlt_core::to_json_compact(wrong_root), {}, "invalid merkle root"},
        {"paying 5 under the rules",
         zlt_core::to_json_compact(paying),
         {"--strict-blocks"},
         "unexpected reward: paid 5, expected 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zlt_test::TempDir dir;
        const auto genesis_path = dir / "genesis.json";
        // The "no file" case writes nothing, so reading the path fails.
        if (c.content) zlt_test::write_file(genesis_path, *c.content);
        std::vector<std::string> extra{"--genesis", genesis_path.string()};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());

        // dir / "data" does not exist beforehand; the last check of the loop shows the refusal
        // comes before it is created.
        const auto result = zlt_test::run_node(node_on(dir / "data", extra));
        EXPECT_EQ(result.status, kChainRefused);
        // Only prefix and suffix are compared, because reasons such as "cannot read it: " go on
        // with text that is not fixed here.
        const std::string prefix = "Genesis file " + genesis_path.string() + " cannot be used (" + c.reason;
        EXPECT_TRUE(result.err.starts_with(prefix)) << result.err;
        EXPECT_TRUE(result.err.ends_with("); not starting\n")) << result.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "data"));
    }
}

TEST(PinnedGenesis, StartsANewChainWithItAndStopsOnAChainFileOfAnotherNetwork) {
    zlt_test::TempDir dir;
    const auto genesis_path = dir / "genesis.json";
    // As curl saves the body of GET /block/0, with a line break added.
    zlt_test::write_file(genesis_path, genesis_of(zlt_test::chain_5()) + "\n");

    {
        SCOPED_TRACE("a new data directory");
        // With an empty data directory the node starts its chain from the pinned file and still
        // passes the block rules.
        NodeProcess node(node_on(dir / "new", {"--genesis", genesis_path.string(), "--strict-blocks"}));
        ASSERT_TRUE(node.wait_until_listening()) << node.text(Stream::err);
        // The body follows the blank line that ends the headers, so the response must end with
        // exactly the genesis JSON.
        EXPECT_TRUE(zlt_test::http_exchange(node.rpc_port(), "GET /block/0 HTTP/1.1\r\n\r\n")
                        .ends_with("\r\n\r\n" + genesis_of(zlt_test::chain_5())));
    }
    {
        SCOPED_TRACE("a chain file with the same genesis");
        std::filesystem::create_directory(dir / "same");
        zlt_test::write_file(dir / "same" / "chain.json", zlt_core::to_json_pretty(zlt_test::chain_5()));
        NodeProcess node(node_on(dir / "same", {"--genesis", genesis_path.string()}));
        const auto loaded = node.wait_for_line(Stream::out, "Loaded chain");
        ASSERT_TRUE(loaded.has_value()) << node.text(Stream::err);
        // 36000 = 5 × 7200: the unmodified chain pays the expected 7200 in each block after
        // genesis.
        EXPECT_EQ(*loaded, "Loaded chain at height 5 (total_mined: 36000 ZLT)");
    }
    {
        SCOPED_TRACE("a chain file with another genesis");
        // A one-block chain from Chain::new_chain, whose genesis differs from chain_5's.
        const std::string other =
            zlt_core::to_json_pretty(Chain::new_chain([] { return std::uint64_t{1'000'000'000}; }));
        std::filesystem::create_directory(dir / "other");
        zlt_test::write_file(dir / "other" / "chain.json", other);
        const auto names_before = zlt_test::names_in(dir / "other");
        const auto result = zlt_test::run_node(node_on(dir / "other", {"--genesis", genesis_path.string()}));
        EXPECT_EQ(result.status, kChainRefused);
        EXPECT_EQ(result.err, "Chain file " + (dir / "other" / "chain.json").string() +
                                  " starts with another genesis block than " + genesis_path.string() +
                                  "; not starting, and the file is left as it is\n");
        EXPECT_EQ(zlt_test::read_file(dir / "other" / "chain.json"), other);
        // As in the first test, the mismatching chain file is neither changed nor moved aside.
        EXPECT_EQ(zlt_test::names_in(dir / "other"), names_before);
    }
}

// A node pinned to its network's genesis never takes a peer's: the peer on
// another network is refused at its first block with the link refusal.
TEST(PinnedGenesis, APeerOnAnotherGenesisIsNeverAdopted) {
    zlt_test::TempDir dir;
    const auto genesis_path = dir / "genesis.json";
    // Our genesis comes from Chain::new_chain, while the peer serves chain_5, so the two start
    // from different block 0s.
    const Chain ours = Chain::new_chain([] { return std::uint64_t{1'000'000'000}; });
    zlt_test::write_file(genesis_path, genesis_of(ours));
    FakePeer peer(zlt_test::serve_chain(zlt_test::chain_5()));

    NodeProcess node(
        {.data_dir = dir / "data", .peers = {peer.address()}, .extra_arguments = {"--genesis", genesis_path.string()}});
    const auto rejected = node.wait_for_line(Stream::err, "P2P: rejected block");
    ASSERT_TRUE(rejected.has_value()) << node.text(Stream::err);
    // Block #1 from the peer links to the peer's genesis, not to the pinned one, so it fails the
    // tip link.
    EXPECT_EQ(*rejected,
              "P2P: rejected block #1 from " + peer.address() + ": prev_block_hash does not match local tip");
    const auto requests = peer.requests();
    // Zero GET_BLOCK requests for height 0: a pinned node never asks a peer for its genesis.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET_BLOCK height=0"), 0);
    ASSERT_TRUE(node.wait_until_listening());
    // After the refusal the node still serves its own pinned genesis.
    EXPECT_TRUE(zlt_test::http_exchange(node.rpc_port(), "GET /block/0 HTTP/1.1\r\n\r\n")
                    .ends_with("\r\n\r\n" + genesis_of(ours)));
}

// The forged genesis of a peer, paying "attacker" 2^64 - 1: a strict node
// refuses it; a node without the rules adopts it and answers the balance.
TEST(StrictSync, AForgedGenesisIsRefusedUnderTheRulesAndAdoptedWithout) {
    Block forged = Chain::new_chain([] { return std::uint64_t{1'765'497'600}; }).blocks[0];
    forged.transactions[0].outputs.push_back(zlt_core::TxOutput{UINT64_MAX, {}, "attacker"});
    forged.header.merkle_root = zlt_core::compute_merkle_root(forged.transactions);
    // The peer serves only the forged block 0 and answers STATUS? with a fixed height of 1 and
    // total_mined of 0.
    FakePeer peer(zlt_test::serve_chain(Chain{{forged}}, {{"STATUS?", "STATUS height=1 total_mined=0\n"}}));

    {
        NodeProcess strict({.peers = {peer.address()}, .extra_arguments = {"--strict-blocks"}});
        const auto rejected = strict.wait_for_line(Stream::err, "P2P: rejected block");
        ASSERT_TRUE(rejected.has_value()) << strict.text(Stream::err);
        EXPECT_EQ(*rejected, "P2P: rejected block #0 from " + peer.address() +
                                 ": unexpected reward: paid 18446744073709551615, expected 0");
        ASSERT_TRUE(strict.wait_until_listening());
        EXPECT_TRUE(zlt_test::http_exchange(strict.rpc_port(), "GET /balance/attacker HTTP/1.1\r\n\r\n")
                        .ends_with(R"("balance":0})"));
    }
    // Started after the strict node's scope has ended, against the same fake peer.
    NodeProcess plain({.peers = {peer.address()}});
    ASSERT_TRUE(plain.wait_for_line(Stream::out, "P2P: adopted genesis").has_value()) << plain.text(Stream::err);
    ASSERT_TRUE(plain.wait_until_listening());
    EXPECT_TRUE(zlt_test::http_exchange(plain.rpc_port(), "GET /balance/attacker HTTP/1.1\r\n\r\n")
                    .ends_with(R"("balance":18446744073709551615})"));
}

// A strict miner's blocks are taken by a strict follower behind a slow link.
// The miner starts on the fixture chain and mines one block live (mining is
// the subject here); the follower takes all six.
TEST(StrictSync, AStrictFollowerImportsEveryBlockOfAStrictMiner) {
    // The miner's P2P address is fixed in advance so the relay can point at it.
    const std::string miner_p2p = zlt_test::loopback(zlt_test::free_tcp_port());
    NodeProcess miner({.fixture_chain = "chain_5.json",
                       .mining = true,
                       .p2p_bind = miner_p2p,
                       .extra_arguments = {"--strict-blocks"}});
    // Mining can be slow, so this wait allows up to 300 seconds for block #6.
    ASSERT_TRUE(miner.wait_for_line(Stream::out, "Mined block #6", 300s).has_value()) << miner.text(Stream::err);

    // Every exchange with the miner passes through this relay with a 20 ms delay.
    zlt_test::DelayRelay relay(miner_p2p, 20ms);
    // The follower has no chain and knows the miner only through the relay, syncing every second.
    NodeProcess follower({.peers = {relay.address()}, .extra_arguments = {"--strict-blocks", "--sync-interval", "1"}});
    ASSERT_TRUE(follower.wait_for_line(Stream::out, "P2P: imported block #6", 60s).has_value())
        << follower.text(Stream::err);
    // The genesis also comes from the relay, so all six blocks pass through the strict checks.
    EXPECT_TRUE(follower.wait_for_line(Stream::out, "P2P: adopted genesis block from " + relay.address()).has_value());
    // Any rejection logged on the way fails the test, even if block #6 was imported in the end.
    for (const auto& line : follower.lines(Stream::err)) {
        EXPECT_FALSE(line.starts_with("P2P: rejected block")) << line;
    }
}

}  // namespace
