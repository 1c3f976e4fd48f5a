// Announcements in this process: the lines, the answering side over socket
// pairs (at once, when the tip moves, when the asker says more or leaves, at
// its time-out), the chain's watch on its tip, and the asking side against a
// scripted peer.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/line_reader.hpp"
#include "platform/socket_io.hpp"
#include "protocols/p2p_announce.hpp"
#include "protocols/p2p_protocol.hpp"
#include "services/announce_wait.hpp"
#include "services/p2p.hpp"
#include "services/tip_announcer.hpp"
#include "support/console_capture.hpp"
#include "support/fake_peer.hpp"
#include "support/fixtures.hpp"
#include "support/sync_fixture.hpp"
#include "support/test_support.hpp"
#include "zlt_core/pow.hpp"

namespace zlt_node::p2p {
namespace {

using namespace std::chrono_literals;

// Each line goes through both parsers, so an announce line is never taken as a tip line, nor the
// reverse. A leading plus and zeros are accepted (+007 gives 7), and 2^64-1 fits. One past it, an
// empty or extra value, a doubled space, lower case and a longer keyword all give nothing.
TEST(AnnounceLines, AreReadOnlyInTheirOwnExactForm) {
    struct Case {
        std::string_view line;
        std::optional<std::uint64_t> request;
        std::optional<std::uint64_t> tip;
    };
    const std::vector<Case> cases{
        {"ANNOUNCE height=5", 5, std::nullopt},
        {"ANNOUNCE height=+007", 7, std::nullopt},
        {"ANNOUNCE height=18446744073709551615", UINT64_MAX, std::nullopt},
        {"ANNOUNCE height=18446744073709551616", std::nullopt, std::nullopt},
        {"ANNOUNCE height=", std::nullopt, std::nullopt},
        {"ANNOUNCE height=5 6", std::nullopt, std::nullopt},
        {"ANNOUNCE  height=5", std::nullopt, std::nullopt},
        {"announce height=5", std::nullopt, std::nullopt},
        {"ANNOUNCE_ACK height=5", std::nullopt, std::nullopt},
        {"TIP height=9", std::nullopt, 9},
        {"TIP height=-1", std::nullopt, std::nullopt},
        {"TIPS height=9", std::nullopt, std::nullopt},
        {"STATUS height=9 total_mined=0", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(announce_request_height(c.line), c.request) << c.line;
        EXPECT_EQ(tip_line_height(c.line), c.tip) << c.line;
    }
    EXPECT_TRUE(is_announce_ack("ANNOUNCE_ACK height=5", 5));
    EXPECT_FALSE(is_announce_ack("ANNOUNCE_ACK height=4", 5));
    EXPECT_FALSE(is_announce_ack("ANNOUNCE height=5", 5));
    // Every built line ends with its newline, ready to write as it is.
    EXPECT_EQ(announce_request_line(5), "ANNOUNCE height=5\n");
    EXPECT_EQ(announce_ack_line(5), "ANNOUNCE_ACK height=5\n");
    EXPECT_EQ(tip_line(6), "TIP height=6\n");
    // No older reply is taken for one of these, nor one of these for an older reply.
    EXPECT_EQ(status_reply_height("TIP height=6"), 0u);
    EXPECT_FALSE(is_not_found_reply("ANNOUNCE_ACK height=5"));
}

// The two connected ends of one stream: the server end goes to the code under test, and the client
// end plays the asker.
struct SocketPair {
    net::Socket server;
    net::Socket client;
};

SocketPair socket_pair() {
    int fds[2];
    // A connected Unix stream pair, so each end reads what the other writes without any network.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {net::Socket(fds[0]), net::Socket(fds[1])};
}

// Keeps heights 0 to tip, that is tip+1 blocks: tip 5 keeps six blocks.
zlt_core::Chain chain_200_prefix(std::size_t tip) {
    zlt_core::Chain chain = zlt_test::load_fixture_chain("chain_200.json");
    chain.blocks.resize(tip + 1);
    return chain;
}

// What the server answers to lines sent at once, before the asker closes its
// sending side: the tip is at 5 throughout.
TEST(AnswerAnnounce, RepliesInTurnAndSaysNothingMoreToAnAskerThatLeft) {
    struct Case {
        std::string name;
        bool announce;
        std::string sent;
        std::string replies;
        std::vector<std::string> errors;
    };
    // The third case differs from the first two only in the asked height: with the tip at 5, a
    // request at 4 is told at once. At 5, the server waits, and the end of input is the only thing
    // that stops it, so no TIP follows.
    const std::vector<Case> cases{
        {"a tip already above is told at once",
         true,
         "ANNOUNCE height=4\n",
         "ANNOUNCE_ACK height=4\nTIP height=5\n",
         {}},
        {"a further request ends the wait, and is answered after it",
         true,
         "ANNOUNCE height=5\nSTATUS?\n",
         "ANNOUNCE_ACK height=5\nTIP height=5\nSTATUS height=5 total_mined=36000\n",
         {}},
        {"an asker that left gets nothing more and costs no line",
         true,
         "ANNOUNCE height=5\n",
         "ANNOUNCE_ACK height=5\n",
         {}},
        {"a request without a height is no request",
         true,
         "ANNOUNCE height=x\n",
         "",
         {"P2P: unknown message: ANNOUNCE height=x"}},
        {"without the option the request is an unknown message",
         false,
         "ANNOUNCE height=4\nSTATUS?\n",
         "STATUS height=5 total_mined=36000\n",
         {"P2P: unknown message: ANNOUNCE height=4"}},
    };
    // Each case gets a fresh socket pair and a fresh chain at tip 5. Output from an earlier case
    // therefore cannot reach the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [server, client] = socket_pair();
        // The short request fits in the socket buffer, so it can be written before the server runs
        // on this same thread. Shutting the write side makes the server see end of input after the
        // sent lines, which lets handle_inbound_peer return.
        ASSERT_TRUE(net::write_all(client, c.sent));
        ::shutdown(client.fd(), SHUT_WR);
        zlt_test::ConsoleCapture capture;
        const auto served =
            handle_inbound_peer(std::move(server), SharedChain::make(zlt_test::chain_5()), {.announce = c.announce});
        const auto console = capture.finish();
        EXPECT_TRUE(served.has_value()) << served.error();
        EXPECT_EQ(console.err, c.errors);
        std::string replies;
        // Drains every reply until the server's end is closed (an empty read) or a read fails.
        while (true) {
            auto bytes = net::read_some(client, 4096);
            if (!bytes || bytes->empty()) break;
            replies += *bytes;
        }
        EXPECT_EQ(replies, c.replies);
    }
}

TEST(AnswerAnnounce, TellsAWaitingAskerOfABlockImportedMeanwhile) {
    auto [server, client] = socket_pair();
    const ChainHandle chain = SharedChain::make(chain_200_prefix(5));
    // The init-capture names the structured binding explicitly, because before C++20 a lambda
    // cannot capture a structured binding by reference.
    auto serving = std::async(std::launch::async, [&, &server = server] {
        return handle_inbound_peer(std::move(server), chain, {.announce = true});
    });
    ASSERT_TRUE(net::write_all(client, "ANNOUNCE height=5\n"));
    // The idle bound makes a line that never arrives fail the read instead of hanging the test.
    auto reader = net::LineReader::borrowing(client, 4096, {.idle = 20s});
    EXPECT_EQ(reader.read_line().value(), net::LineRead::of("ANNOUNCE_ACK height=5\n"));

    // Block 6 of the same fixture links onto the prefix's tip 5.
    const zlt_core::Block next = zlt_test::load_fixture_chain("chain_200.json").blocks[6];
    // Importing from another thread while the server waits moves the tip to 6. The waiting server
    // then sends TIP height=6 without any further request.
    ASSERT_TRUE(chain->import_block(next, [](const SavedBlock&) {}, zlt_core::pow_hash(next.header)).written());
    EXPECT_EQ(reader.read_line().value(), net::LineRead::of("TIP height=6\n"));

    ::shutdown(client.fd(), SHUT_WR);
    EXPECT_TRUE(serving.get().has_value());
}

// Calls the waiting step directly with a 50 ms limit. Nothing arrives and the tip stays at 5, so
// when time runs out it still sends the tip, after the ACK. Both lines are already buffered when
// the client reads them.
TEST(AnswerAnnounce, SendsTheTipAsItIsAtItsTimeOut) {
    auto [server, client] = socket_pair();
    const ChainHandle chain = SharedChain::make(zlt_test::chain_5());
    const auto reader = net::LineReader::borrowing(server, 4096);
    ASSERT_TRUE(announce_tip_above(server, reader, chain, 5, 50ms));
    auto client_reader = net::LineReader::borrowing(client, 4096, {.idle = 5s});
    EXPECT_EQ(client_reader.read_line().value(), net::LineRead::of("ANNOUNCE_ACK height=5\n"));
    EXPECT_EQ(client_reader.read_line().value(), net::LineRead::of("TIP height=5\n"));
}

TEST(WatchTip, EveryMoveOfTheTipRequestsTheStop) {
    const zlt_core::Chain longer = chain_200_prefix(7);
    const ChainHandle chain = SharedChain::make(chain_200_prefix(5));

    // A watch holds the height at the time it was taken and a stop token. The token is requested
    // once the tip moves, here by an import.
    const SharedChain::TipWatch before_import = chain->watch_tip();
    EXPECT_EQ(before_import.height, 5u);
    ASSERT_TRUE(chain->import_block(longer.blocks[6], [](const SavedBlock&) {}).written());
    EXPECT_TRUE(before_import.moved.stop_requested());

    // A new watch is taken after the import, so it starts unrequested at height 6.
    const SharedChain::TipWatch before_mined = chain->watch_tip();
    EXPECT_EQ(before_mined.height, 6u);
    EXPECT_FALSE(before_mined.moved.stop_requested());
    const auto candidate = chain->mining_candidate("zlt1test");
    // Appending a mined block, with the candidate's own tip_moved token, also requests the stop on
    // every earlier watch.
    ASSERT_TRUE(chain->append_mined(longer.blocks[7], candidate.tip_moved, [](const SavedBlock&) {}).written());
    EXPECT_TRUE(before_mined.moved.stop_requested());
    EXPECT_EQ(chain->watch_tip().height, 7u);
}

// The asking side against a scripted peer, which records what it was asked.
TEST(AnnouncementWait, AsksOnlyWhenLevelAndStopsAskingAPeerThatDoesNotKnowTheRequest) {
    const ChainHandle chain = SharedChain::make(zlt_test::chain_5());
    // Gives each call a fresh three-second deadline.
    const auto soon = [] { return std::chrono::steady_clock::now() + 3s; };
    // Only a request at height 5 is told of a tip at 6. Any other request gets an empty reply.
    const auto announces = [](const std::string& request) -> std::optional<std::string> {
        if (request == "ANNOUNCE height=5") return std::string("ANNOUNCE_ACK height=5\nTIP height=6\n");
        return std::string();
    };
    {
        // Told twice: each time the connection goes with the announced tip,
        // and the next request goes out on a new one.
        zlt_test::FakePeer peer(announces);
        {
            AnnouncementWait wait(peer.address());
            EXPECT_FALSE(wait.told({.peer_height = 6}, chain, soon())) << "a peer still ahead";
            EXPECT_FALSE(wait.told({}, chain, soon())) << "a peer that gave no height";
            // Each told call that yields a tip of 6 gives up its connection. The second call
            // therefore asks again on a new one.
            for (int told = 0; told < 2; ++told) {
                const auto announced = wait.told({.peer_height = 5}, chain, soon());
                ASSERT_TRUE(announced);
                EXPECT_EQ(announced->peer_height, 6u);
            }
        }
        EXPECT_EQ(peer.requests_once_ended(2), (std::vector<std::string>{"ANNOUNCE height=5", "ANNOUNCE height=5"}));
    }
    {
        // A wait that ended with the interval keeps its connection; when the
        // peer has closed it meanwhile, the request goes again on a new one.
        int asked = 0;
        // The counter drives three replies. First comes an ACK only, so the 200 ms wait runs out
        // with the connection kept. Then comes nothing, so the kept connection is closed. Finally
        // the request goes again on a new connection and gets the tip, for 3 requests in all.
        zlt_test::FakePeer peer([&asked](const std::string&) -> std::optional<std::string> {
            ++asked;
            if (asked == 1) return std::string("ANNOUNCE_ACK height=5\n");
            if (asked == 2) return std::nullopt;
            return std::string("ANNOUNCE_ACK height=5\nTIP height=6\n");
        });
        {
            AnnouncementWait wait(peer.address());
            EXPECT_FALSE(wait.told({.peer_height = 5}, chain, std::chrono::steady_clock::now() + 200ms));
            EXPECT_TRUE(wait.told({.peer_height = 5}, chain, soon()));
        }
        EXPECT_EQ(peer.requests_once_ended(2).size(), 3u);
    }
    {
        // It gives up waiting at once, every time: asked again until the
        // interval ends, and again at the next wait, past the old replies.
        zlt_test::FakePeer peer(
            [](const std::string&) -> std::optional<std::string> { return "ANNOUNCE_ACK height=5\nTIP height=5\n"; });
        {
            AnnouncementWait wait(peer.address());
            EXPECT_FALSE(wait.told({.peer_height = 5}, chain, std::chrono::steady_clock::now() + 200ms));
            EXPECT_FALSE(wait.told({.peer_height = 5}, chain, std::chrono::steady_clock::now() + 200ms));
            EXPECT_TRUE(wait.peer_may_announce());
        }
        // How often it asks within the deadline depends on timing, so only a lower bound is
        // checked.
        EXPECT_GE(peer.requests_once_ended().size(), 2u);
    }
    {
        // A reply that is no acknowledgement: the peer does not know the request.
        zlt_test::FakePeer peer(
            zlt_test::serve_chain(zlt_test::chain_5(), {{"ANNOUNCE height=5", "STATUS height=5 total_mined=36000\n"}}));
        AnnouncementWait wait(peer.address());
        EXPECT_FALSE(wait.told({.peer_height = 5}, chain, soon()));
        // Once a peer has answered without an ACK, told sends that peer no more requests, so the
        // second call asks nothing.
        EXPECT_FALSE(wait.peer_may_announce());
        EXPECT_FALSE(wait.told({.peer_height = 5}, chain, soon()));
        EXPECT_EQ(peer.requests_once_ended(), std::vector<std::string>{"ANNOUNCE height=5"});
    }
}

// The attempt after an announcement goes on the connection it came on and
// asks for the block at once, with the lines a polled attempt prints.
TEST(AnnouncementWait, HandsItsConnectionToAnAttemptThatAsksNoStatus) {
    zlt_test::TempDir dir;
    // The local chain stops at 4 and is saved to a file, so the imported block 5 has somewhere to
    // go.
    const ChainHandle chain = SharedChain::make(zlt_test::chain_5_prefix(4), ChainFile((dir / "chain.json").string()));
    zlt_test::FakePeer peer(
        zlt_test::serve_chain(zlt_test::chain_5(), {{"ANNOUNCE height=4", "ANNOUNCE_ACK height=4\nTIP height=5\n"}}));
    AnnouncementWait wait(peer.address());
    auto announced = wait.told({.peer_height = 4}, chain, std::chrono::steady_clock::now() + 3s);
    ASSERT_TRUE(announced);

    zlt_test::ConsoleCapture capture;
    // The announced result carries the connection it came on into the sync. The sync therefore
    // starts with GET_BLOCK and sends no STATUS.
    const auto synced = sync_after_announcement(peer.address(), chain, {}, std::move(*announced));
    const zlt_test::CapturedConsole console = capture.finish();
    ASSERT_TRUE(synced) << synced.error();

    EXPECT_EQ(chain->read()->tip_height(), 5u);
    EXPECT_EQ(console.out, (std::vector<std::string>{zlt_test::syncing_line(peer.address(), 5, 4),
                                                     zlt_test::imported_line(5, peer.address())}));
    // The peer saw exactly one request for the announcement and one for the block.
    EXPECT_EQ(peer.requests_once_ended(), (std::vector<std::string>{"ANNOUNCE height=4", "GET_BLOCK height=5"}));
}

}  // namespace
}  // namespace zlt_node::p2p
