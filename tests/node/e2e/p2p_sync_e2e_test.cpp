// Sync attempts through the real zeltad with --peer, whose peer thread adds
// the outbound error line and repeats (the same attempts run in this process,
// line by line, in unit/p2p_sync_test.cpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_peer.hpp"
#include "support/fixtures.hpp"
#include "support/node_process.hpp"
#include "support/tcp_client.hpp"
#include "support/test_support.hpp"
#include "zlt_core/json.hpp"

namespace {

using namespace std::chrono_literals;
using zlt_test::FakePeer;
using zlt_test::NodeProcess;
using zlt_test::Stream;

// Builds the line the node prints after each import, where the block number and the new height are
// the same value: height 2 from peer P gives "P2P: imported block #2 from P, new height 2".
std::string imported_line(std::uint64_t height, const std::string& peer) {
    return "P2P: imported block #" + std::to_string(height) + " from " + peer + ", new height " +
           std::to_string(height);
}

TEST(NodeSync, FreshNodeCatchesUpWithAPeerAndStoresItsChain) {
    FakePeer peer(zlt_test::serve_chain(zlt_test::chain_5_prefix(3)));
    NodeProcess node({.peers = {peer.address()}});
    // Waiting for the last import first means every earlier sync line has already been captured
    // before the lines are compared.
    ASSERT_TRUE(node.wait_for_line(Stream::out, "P2P: imported block #3").has_value());

    const std::string& address = peer.address();
    const std::vector<std::string> expected = {
        "P2P: peer " + address + " height 3 > local 0 \u2192 syncing",
        "P2P: adopted genesis block from " + address + ", local height now 0",
        imported_line(1, address),
        imported_line(2, address),
        imported_line(3, address),
    };
    std::vector<std::string> sync_lines;
    // Only "P2P: " lines are kept, so other output does not matter, but these must match exactly
    // and in order.
    for (const auto& line : node.lines(Stream::out)) {
        if (line.starts_with("P2P: ")) sync_lines.push_back(line);
    }
    EXPECT_EQ(sync_lines, expected);
    // The import must also be stored: the file has to equal the pretty JSON of the same chain.
    EXPECT_EQ(zlt_test::read_file(node.data_dir() / "chain.json"),
              zlt_core::to_json_pretty(zlt_test::chain_5_prefix(3)));
}

TEST(NodeSync, ReportsASilentPeerAsAnOutboundError) {
    // This peer answers every request with nothing, so the node's read gets no reply and reports
    // the error below.
    FakePeer peer([](const std::string&) { return std::string(); });
    NodeProcess node({.peers = {peer.address()}});
    const auto line = node.wait_for_line(Stream::err, "P2P outbound error");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "P2P outbound error to " + peer.address() + ": Resource temporarily unavailable (os error 11)");
}

TEST(NodeSync, ReportsAPeerThatRefusesTheConnection) {
    // A free port that nothing listens on, so the node's connect is refused.
    const std::string peer = zlt_test::loopback(zlt_test::free_tcp_port());
    NodeProcess node({.peers = {peer}});
    // The refusal must be the first "P2P:" line on standard error.
    const auto line = node.wait_for_line(Stream::err, "P2P:");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "P2P: failed to connect to " + peer + ": Connection refused (os error 111)");
}

// With --reorg-depth the real node switches to a peer's longer chain that
// forked one block below its tip: the line, the file, the RPC answers. With
// --sync-interval 1 a second attempt follows at once.
TEST(NodeSync, SwitchesToAPeersLongerChainThatForkedBelowItsTip) {
    const zlt_core::Chain peer_chain = [] {
        zlt_core::Chain chain = zlt_test::load_fixture_chain("chain_200.json");
        // With nine blocks the peer reaches height 8. The local chain, chain_5 plus one block,
        // reaches height 6.
        chain.blocks.resize(9);
        return chain;
    }();
    FakePeer peer(zlt_test::serve_chain(peer_chain));
    zlt_test::TempDir dir;
    zlt_core::Chain local = zlt_test::chain_5();
    local.blocks.push_back(zlt_test::load_fixture_block("chain_5_next_difficulty_0.json"));
    zlt_test::write_file(dir / "chain.json", zlt_core::to_json_pretty(local));

    NodeProcess node({.data_dir = dir.path(),
                      .peers = {peer.address()},
                      .extra_arguments = {"--reorg-depth", "1", "--sync-interval", "1"}});
    // Both chains agree up to height 5. With a reorg depth of 1, the node drops its block 6 and
    // takes the peer's blocks 6 and 7. Block 8 then arrives as an ordinary import.
    const auto switched = node.wait_for_line(Stream::out, "P2P: switched");
    ASSERT_TRUE(switched.has_value()) << node.text(Stream::err);
    EXPECT_EQ(*switched, "P2P: switched to the chain of " + peer.address() +
                             " at height 5: 1 blocks replaced, "
                             "new height 7");
    ASSERT_TRUE(node.wait_for_line(Stream::out, imported_line(8, peer.address())).has_value());
    EXPECT_EQ(zlt_test::read_file(dir / "chain.json"), zlt_core::to_json_pretty(peer_chain));
    ASSERT_TRUE(node.wait_until_listening());
    // A height of 8 at 7200 per block gives 57600. The other tests show the same rate, with 36000
    // at height 5.
    EXPECT_TRUE(zlt_test::http_exchange(node.rpc_port(), "GET /status HTTP/1.1\r\n\r\n")
                    .ends_with(R"({"height":8,"total_mined":57600})"));

    // The next attempt comes after a second, not fifteen.
    const auto status_requests = [&peer] {
        // Counts the peer's recorded "STATUS?" requests; a count of two shows that a second
        // attempt came.
        const auto requests = peer.requests();
        return std::count(requests.begin(), requests.end(), "STATUS?");
    };
    // Polls at most 100 times at 100 ms, about ten seconds, which is still short of fifteen.
    for (int wait = 0; wait < 100 && status_requests() < 2; ++wait) std::this_thread::sleep_for(100ms);
    EXPECT_GE(status_requests(), 2);
    // Standard error must stay empty through the switch and the attempt that follows it.
    EXPECT_EQ(node.text(Stream::err), "");
}

}  // namespace
