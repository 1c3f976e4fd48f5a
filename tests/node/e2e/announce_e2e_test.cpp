// --announce between real nodes on loopback. The chain grows at one end only
// when the test says so: the first node follows a scripted peer serving more
// and more of the fixture chain (stored nonces, no live mining), and every
// other node is told of each new block by its peer. With a sync interval of a
// minute, only an announcement explains an import within it.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/delay_relay.hpp"
#include "support/fake_peer.hpp"
#include "support/fixtures.hpp"
#include "support/growing_peer.hpp"
#include "support/metrics_page.hpp"
#include "support/node_process.hpp"
#include "support/tcp_client.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using zlt_test::DelayRelay;
using zlt_test::GrowingPeer;
using zlt_test::NodeProcess;
using zlt_test::Stream;
using zlt_test::TcpClient;

// A node that can be started again on the same address and data.
struct Node {
    zlt_test::TempDir dir;
    std::string p2p_address = zlt_test::loopback(zlt_test::free_tcp_port());
    std::vector<std::string> peers;
    std::vector<std::string> arguments;
    std::unique_ptr<NodeProcess> process;

    void start() {
        process = std::make_unique<NodeProcess>(zlt_test::NodeOptions{
            .data_dir = dir.path(), .peers = peers, .p2p_bind = p2p_address, .extra_arguments = arguments});
        ASSERT_TRUE(process->wait_until_listening());
    }

    std::optional<std::string> imported(std::uint64_t height, std::chrono::milliseconds timeout) const {
        return process->wait_for_line(Stream::out, "P2P: imported block #" + std::to_string(height) + " from", timeout);
    }

    long lines_containing(Stream stream, std::string_view needle) const {
        const auto lines = process->lines(stream);
        return std::count_if(lines.begin(), lines.end(),
                             [needle](const std::string& line) { return line.find(needle) != std::string::npos; });
    }
};

// The first node of a line: fixture chain, following the growing peer every second.
void make_source(Node& node, const GrowingPeer& peer) {
    zlt_test::write_file(node.dir / "chain.json", zlt_test::read_file(zlt_test::fixture_path("chain_5.json")));
    node.peers = {peer.address()};
    node.arguments = {"--announce", "--sync-interval", "1"};
}

const std::vector<std::string> kWaitingAMinute{"--announce", "--sync-interval", "60"};

// A block that reaches the first node crosses a line of one or two more, each
// behind 50 ms each way, well inside the minute between polls.
class AnnouncedBlocks : public testing::TestWithParam<int> {};

TEST_P(AnnouncedBlocks, CrossALineOfNodesWithoutAPoll) {
    GrowingPeer growing(5);
    Node source;
    make_source(source, growing);
    ASSERT_NO_FATAL_FAILURE(source.start());
    std::vector<std::unique_ptr<DelayRelay>> links;
    std::vector<std::unique_ptr<Node>> line;
    std::string upstream = source.p2p_address;
    for (int i = 0; i < GetParam(); ++i) {
        links.push_back(std::make_unique<DelayRelay>(upstream, 50ms));
        auto node = std::make_unique<Node>();
        node->peers = {links.back()->address()};
        node->arguments = kWaitingAMinute;
        upstream = node->p2p_address;
        line.push_back(std::move(node));
    }
    const unsigned metrics_port = zlt_test::free_tcp_port();
    const std::string metrics_bind = zlt_test::loopback(metrics_port);
    line.back()->arguments.insert(line.back()->arguments.end(), {"--metrics-bind", metrics_bind});
    for (auto& node : line) ASSERT_NO_FATAL_FAILURE(node->start());
    const Node& far_end = *line.back();
    ASSERT_TRUE(far_end.imported(5, 30s)) << far_end.process->text(Stream::err);

    for (std::uint64_t tip = 6; tip <= 7; ++tip) {
        growing.grow_to(tip);
        ASSERT_TRUE(far_end.imported(tip, 40s)) << far_end.process->text(Stream::err);
    }
    for (const Node* node : {&source, line.front().get(), line.back().get()}) {
        EXPECT_EQ(node->lines_containing(Stream::err, "unknown message"), 0) << node->process->text(Stream::err);
    }
    // Each delay is counted once the attempt that imported the block has
    // ended, just after its line.
    const auto announced_imports = [metrics_port] {
        const std::string response = zlt_test::http_exchange(metrics_port, "GET /metrics HTTP/1.1\r\n\r\n");
        const auto page = zlt_test::read_metrics_page(response.substr(response.find("\r\n\r\n") + 4));
        return page.value("zelta_announced_block_import_seconds_count").value_or(0);
    };
    for (int look = 0; look < 100 && announced_imports() < 2; ++look) std::this_thread::sleep_for(100ms);
    EXPECT_GE(announced_imports(), 2);
}

INSTANTIATE_TEST_SUITE_P(OneOrTwoHops, AnnouncedBlocks, testing::Values(1, 2));

// Two peers announce one block at once, as the peers of a miner do when both
// imported it: the block is fetched from one of them only, and nothing is
// refused. Each holds its block a moment, so that without turns both
// attempts would be on their way before either imports.
TEST(Announce, OneBlockAnnouncedByTwoPeersIsFetchedOnce) {
    zlt_core::Chain longer = zlt_test::load_fixture_chain("chain_200.json");
    longer.blocks.resize(7);
    const auto script = [longer](const std::string& request) -> std::optional<std::string> {
        if (request == "STATUS?") return std::string("STATUS height=5 total_mined=36000\n");
        if (request == "ANNOUNCE height=5") return std::string("ANNOUNCE_ACK height=5\nTIP height=6\n");
        if (request.starts_with("ANNOUNCE")) return std::string();  // no further block: it waits
        if (request == "GET_BLOCK height=6") std::this_thread::sleep_for(300ms);
        return zlt_test::serve_chain(longer)(request);
    };
    std::vector<std::unique_ptr<zlt_test::FakePeer>> peers;
    peers.push_back(std::make_unique<zlt_test::FakePeer>(script));
    peers.push_back(std::make_unique<zlt_test::FakePeer>(script));
    Node node;
    zlt_test::write_file(node.dir / "chain.json", zlt_test::read_file(zlt_test::fixture_path("chain_5.json")));
    for (const auto& peer : peers) node.peers.push_back(peer->address());
    node.arguments = kWaitingAMinute;
    ASSERT_NO_FATAL_FAILURE(node.start());
    ASSERT_TRUE(node.imported(6, 30s)) << node.process->text(Stream::err);

    // Each peer thread has asked again once it is past its attempt.
    const auto count = [&peers](std::string_view request) {
        long seen = 0;
        for (const auto& peer : peers) {
            const auto requests = peer->requests();
            seen += std::count(requests.begin(), requests.end(), request);
        }
        return seen;
    };
    for (int look = 0; look < 300 && count("ANNOUNCE height=6") < 2; ++look) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(count("ANNOUNCE height=6"), 2);
    EXPECT_EQ(count("GET_BLOCK height=6"), 1);
    EXPECT_EQ(node.process->text(Stream::err), "");
}

// A peer without the option hears the request once, reports it once, and is
// polled from then on, as without the option.
TEST(Announce, APeerWithoutTheOptionIsAskedOnceAndThenPolled) {
    GrowingPeer growing(5);
    Node old;
    make_source(old, growing);
    old.arguments = {"--sync-interval", "1"};
    ASSERT_NO_FATAL_FAILURE(old.start());
    Node asker;
    asker.peers = {old.p2p_address};
    asker.arguments = {"--announce", "--sync-interval", "1"};
    ASSERT_NO_FATAL_FAILURE(asker.start());
    ASSERT_TRUE(asker.imported(5, 30s));
    const auto reported = old.process->wait_for_line(Stream::err, "P2P: unknown message from ");
    ASSERT_TRUE(reported);
    EXPECT_TRUE(reported->ends_with(": ANNOUNCE height=5")) << *reported;

    for (std::uint64_t tip = 6; tip <= 8; ++tip) {
        growing.grow_to(tip);
        ASSERT_TRUE(asker.imported(tip, 30s)) << asker.process->text(Stream::err);
    }
    EXPECT_EQ(old.lines_containing(Stream::err, "unknown message"), 1) << old.process->text(Stream::err);
    EXPECT_EQ(asker.process->text(Stream::err), "");
}

// A waiting asker whose peer goes away in one way or another notices within
// its interval (its next attempt fails and says so) and syncs again once the
// peer is back.
enum class Trouble { killed, cut, stalled };

class PeerTrouble : public testing::TestWithParam<Trouble> {};

TEST_P(PeerTrouble, AWaitingAskerNoticesAndSyncsAgainOnceThePeerIsBack) {
    GrowingPeer growing(5);
    Node peer;
    make_source(peer, growing);
    ASSERT_NO_FATAL_FAILURE(peer.start());
    DelayRelay relay(peer.p2p_address, 5ms);
    const bool through_relay = GetParam() == Trouble::cut;
    const std::string address = through_relay ? relay.address() : peer.p2p_address;
    Node asker;
    asker.peers = {address};
    asker.arguments = {"--announce", "--sync-interval", "2"};
    ASSERT_NO_FATAL_FAILURE(asker.start());
    ASSERT_TRUE(asker.imported(5, 30s));

    std::string noticed = "P2P outbound error to " + address;
    switch (GetParam()) {
        case Trouble::killed:
            peer.process->kill();
            noticed = "P2P: failed to connect to " + address;
            break;
        case Trouble::cut: relay.cut(); break;
        case Trouble::stalled: ASSERT_EQ(::kill(peer.process->pid(), SIGSTOP), 0); break;
    }
    ASSERT_TRUE(asker.process->wait_for_line(Stream::err, noticed, 30s)) << asker.process->text(Stream::err);
    switch (GetParam()) {
        case Trouble::killed: ASSERT_NO_FATAL_FAILURE(peer.start()); break;
        case Trouble::cut: relay.restore(); break;
        case Trouble::stalled: ASSERT_EQ(::kill(peer.process->pid(), SIGCONT), 0); break;
    }
    growing.grow_to(6);
    EXPECT_TRUE(asker.imported(6, 30s)) << asker.process->text(Stream::err);
}

INSTANTIATE_TEST_SUITE_P(KilledCutStalled, PeerTrouble,
                         testing::Values(Trouble::killed, Trouble::cut, Trouble::stalled));

// Hundreds of askers held open do not keep others from their answers, with
// room for all of them or with the connection cap taken (prlimit): there the
// newcomer takes the place of the asker that waited longest, which sees its
// connection closed.
struct ManyAskers {
    std::string name;
    std::vector<std::string> launcher;
};

class ManyWaitingAskers : public testing::TestWithParam<ManyAskers> {};

TEST_P(ManyWaitingAskers, DoNotStopTheServerAnsweringStatusAndBlocks) {
    if (!GetParam().launcher.empty() && ::access(GetParam().launcher.front().c_str(), X_OK) != 0) {
        GTEST_SKIP() << "prlimit is not installed";
    }
    NodeProcess node(
        {.fixture_chain = "chain_5.json", .extra_arguments = {"--announce"}, .launcher = GetParam().launcher});
    ASSERT_TRUE(node.wait_until_listening());
    std::vector<std::unique_ptr<TcpClient>> askers;
    for (int i = 0; i < 300; ++i) {
        askers.push_back(std::make_unique<TcpClient>(node.p2p_port()));
        askers.back()->send("ANNOUNCE height=5\n");
        ASSERT_EQ(askers.back()->read_line(), "ANNOUNCE_ACK height=5\n") << "asker " << i;
    }
    TcpClient other(node.p2p_port());
    other.send("STATUS?\nGET_BLOCK height=1\n");
    EXPECT_EQ(other.read_line(), "STATUS height=5 total_mined=36000\n");
    EXPECT_TRUE(other.read_line().value_or("").starts_with("BLOCK height=1 {"));
    // The newest asker is still waiting; at the cap the first one gave way.
    EXPECT_TRUE(askers.back()->silent_for(100ms));
    if (!GetParam().launcher.empty()) {
        EXPECT_TRUE(askers.front()->closed_by_peer());
    }
}

INSTANTIATE_TEST_SUITE_P(RoomOrCap, ManyWaitingAskers,
                         testing::Values(ManyAskers{"room_for_all", {}},
                                         ManyAskers{"at_the_cap", {"/usr/bin/prlimit", "--nofile=256", "--"}}),
                         [](const testing::TestParamInfo<ManyAskers>& info) { return info.param.name; });

}  // namespace
