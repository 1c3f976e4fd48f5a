// Real nodes syncing from each other over loopback: a fresh node catches up
// with a node holding the fixture chain, and a third node pulling from both
// at once imports every height exactly once; a follower behind a slow link
// gets the same.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/delay_relay.hpp"
#include "support/fixtures.hpp"
#include "support/node_process.hpp"
#include "support/test_support.hpp"
#include "zlt_core/json.hpp"

namespace {

using zlt_test::NodeProcess;
using zlt_test::Stream;
using namespace std::chrono_literals;

struct Node {
    zlt_test::TempDir dir;
    std::string p2p_address = zlt_test::loopback(zlt_test::free_tcp_port());
    std::unique_ptr<NodeProcess> process;

    void start(const std::vector<std::string>& peers) {
        process = std::make_unique<NodeProcess>(
            zlt_test::NodeOptions{.data_dir = dir.path(), .peers = peers, .p2p_bind = p2p_address});
        ASSERT_TRUE(process->wait_until_listening());
    }

    std::vector<std::string> lines_starting(Stream stream, std::string_view prefix) const {
        std::vector<std::string> found;
        for (const auto& line : process->lines(stream)) {
            if (line.starts_with(prefix)) found.push_back(line);
        }
        return found;
    }

    std::string chain_file() const { return zlt_test::read_file(dir / "chain.json"); }
};

std::string fixture_text() { return zlt_test::read_file(zlt_test::fixture_path("chain_5.json")); }

std::string fixture_pretty() { return zlt_core::to_json_pretty(zlt_test::chain_5()); }

TEST(TwoNodes, FreshNodeAdoptsAndImportsTheWholeChainOfItsPeer) {
    Node a;
    zlt_test::write_file(a.dir / "chain.json", fixture_text());
    a.start({});
    Node b;
    b.start({a.p2p_address});

    ASSERT_TRUE(b.process->wait_for_line(Stream::out, "P2P: imported block #5", 60s).has_value());
    std::vector<std::string> expected{
        "P2P: peer " + a.p2p_address + " height 5 > local 0 \u2192 syncing",
        "P2P: adopted genesis block from " + a.p2p_address + ", local height now 0",
    };
    for (int height = 1; height <= 5; ++height) {
        expected.push_back("P2P: imported block #" + std::to_string(height) + " from " + a.p2p_address +
                           ", new height " + std::to_string(height));
    }
    EXPECT_EQ(b.lines_starting(Stream::out, "P2P: "), expected);
    EXPECT_TRUE(b.lines_starting(Stream::err, "P2P").empty());
    EXPECT_EQ(b.chain_file(), fixture_pretty());

    // A third node pulling from both at once: two threads racing from height 0.
    Node c;
    c.start({a.p2p_address, b.p2p_address});
    ASSERT_TRUE(c.process->wait_for_line(Stream::out, "new height 5", 60s).has_value());

    std::map<int, int> imports;
    for (const auto& line : c.lines_starting(Stream::out, "P2P: imported block #")) {
        ++imports[std::stoi(line.substr(std::string_view("P2P: imported block #").size()))];
    }
    EXPECT_EQ(imports, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}));
    for (const auto& line : c.lines_starting(Stream::err, "P2P")) {
        EXPECT_TRUE(line.starts_with("P2P: rejected block #") &&
                    line.find(": unexpected height: got ") != std::string::npos)
            << line;
    }
    EXPECT_EQ(c.chain_file(), fixture_pretty());
}

// Behind a link with 50 ms each way, the follower asks for many blocks at
// once; it gets every one, with the lines of a peer next door.
TEST(TwoNodes, FollowerImportsEveryBlockThroughASlowLink) {
    Node a;
    zlt_test::write_file(a.dir / "chain.json", fixture_text());
    a.start({});
    zlt_test::DelayRelay relay(a.p2p_address, 50ms);
    Node b;
    b.start({relay.address()});

    ASSERT_TRUE(b.process->wait_for_line(Stream::out, "P2P: imported block #5", 60s).has_value());
    std::vector<std::string> expected{
        "P2P: peer " + relay.address() + " height 5 > local 0 \u2192 syncing",
        "P2P: adopted genesis block from " + relay.address() + ", local height now 0",
    };
    for (int height = 1; height <= 5; ++height) {
        expected.push_back("P2P: imported block #" + std::to_string(height) + " from " + relay.address() +
                           ", new height " + std::to_string(height));
    }
    EXPECT_EQ(b.lines_starting(Stream::out, "P2P: "), expected);
    EXPECT_TRUE(b.lines_starting(Stream::err, "P2P").empty());
    EXPECT_EQ(b.chain_file(), fixture_pretty());
}

}  // namespace
