// Sync attempts through the real zeltad with --peer, whose peer thread adds
// the outbound error line and repeats (the same attempts run in this process,
// line by line, in unit/p2p_sync_test.cpp).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_peer.hpp"
#include "fixtures.hpp"
#include "node_process.hpp"
#include "test_support.hpp"
#include "zlt_core/json.hpp"

namespace {

using zlt_test::FakePeer;
using zlt_test::NodeProcess;
using zlt_test::Stream;

std::string imported_line(std::uint64_t height, const std::string& peer) {
    return "P2P: imported block #" + std::to_string(height) + " from " + peer + ", new height " +
           std::to_string(height);
}

TEST(NodeSync, FreshNodeCatchesUpWithAPeerAndStoresItsChain) {
    FakePeer peer(zlt_test::serve_chain(zlt_test::chain_5_prefix(3)));
    NodeProcess node({.peers = {peer.address()}});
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
    for (const auto& line : node.lines(Stream::out)) {
        if (line.starts_with("P2P: ")) sync_lines.push_back(line);
    }
    EXPECT_EQ(sync_lines, expected);
    EXPECT_EQ(zlt_test::read_file(node.data_dir() / "chain.json"),
              zlt_core::to_json_pretty(zlt_test::chain_5_prefix(3)));
}

TEST(NodeSync, ReportsASilentPeerAsAnOutboundError) {
    FakePeer peer([](const std::string&) { return std::string(); });
    NodeProcess node({.peers = {peer.address()}});
    const auto line = node.wait_for_line(Stream::err, "P2P outbound error");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "P2P outbound error to " + peer.address() + ": Resource temporarily unavailable (os error 11)");
}

TEST(NodeSync, ReportsAPeerThatRefusesTheConnection) {
    const std::string peer = zlt_test::loopback(zlt_test::free_tcp_port());
    NodeProcess node({.peers = {peer}});
    const auto line = node.wait_for_line(Stream::err, "P2P:");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "P2P: failed to connect to " + peer + ": Connection refused (os error 111)");
}

}  // namespace
