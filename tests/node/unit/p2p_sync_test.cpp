// One sync attempt against scripted peers, run in this process so that every
// console line can be compared exactly (a few cases again through the real
// zeltad with --peer are in e2e/p2p_sync_e2e_test.cpp).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/address_lookup.hpp"
#include "platform/connections.hpp"
#include "services/p2p.hpp"
#include "support/delay_relay.hpp"
#include "support/fake_peer.hpp"
#include "support/fixtures.hpp"
#include "support/sync_fixture.hpp"
#include "support/test_support.hpp"
#include "zlt_core/json.hpp"

namespace zlt_node::p2p {
namespace {

using namespace std::chrono_literals;
using zlt_core::Block;
using zlt_core::Chain;
using zlt_test::CapturedConsole;
using zlt_test::FakePeer;
using zlt_test::serve_chain;

// The fixture chain, whose tip is at height 5.
const Chain& fixture_chain() { return zlt_test::chain_5(); }
// The fixture's blocks from 0 through tip, as the import tests compare against it after reaching
// that height.
Chain fixture_prefix(std::size_t tip) { return zlt_test::chain_5_prefix(tip); }

// at() throws on a height beyond the fixture's tip.
const Block& fixture_block(std::size_t height) { return fixture_chain().blocks.at(height); }

// A chain of one genesis block that is not the fixture's.
Chain fresh_chain() {
    // The tests rely on this genesis differing from the fixture's, so a sync from it first asks
    // for block 0 and adopts it.
    return Chain::new_chain([] { return std::uint64_t{1'000'000'000}; });
}

using zlt_test::imported_line;
using zlt_test::requests_for_heights;
using zlt_test::syncing_line;
using zlt_test::SyncWithPeer;

// The local tip is 2. A peer at height 0, 1 or 2, or one whose reply yields no height (read as 0),
// is not ahead, so the attempt ends with no request and no output.
TEST_F(SyncWithPeer, StopsQuietlyAfterTheStatusWhenThePeerIsNotAhead) {
    const std::string replies[] = {
        "STATUS height=0 total_mined=0\n",  // a peer with only its genesis block
        "STATUS height=2 total_mined=14400\n",
        "STATUS height=1 total_mined=7200\n",
        "STATUS\theight=7\n",  // no status reply: height 0
        "OK\n",
        "STATUS height=7abc\n",
    };
    for (const auto& reply : replies) {
        // Each row gets its own peer, in which only the STATUS? answer is overridden.
        FakePeer peer(serve_chain(fixture_chain(), {{"STATUS?", reply}}));
        const Outcome outcome = sync(peer.address(), fixture_prefix(2));
        ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
        EXPECT_TRUE(outcome.console.out.empty()) << reply;
        EXPECT_TRUE(outcome.console.err.empty()) << reply;
        // An empty height list: no GET_BLOCK request was sent.
        EXPECT_EQ(peer.requests(), requests_for_heights({})) << reply;
        // The local chain is left exactly as it was.
        EXPECT_EQ(local_chain(), fixture_prefix(2));
    }
}

TEST_F(SyncWithPeer, StopsQuietlyWhenThePeerClosesInsteadOfAnswering) {
    // A nullopt reply makes the peer close instead of answering, and this counts as success with
    // nothing printed.
    FakePeer peer(serve_chain(fixture_chain(), {{"STATUS?", std::nullopt}}));
    const Outcome outcome = sync(peer.address(), fixture_prefix(2));
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    EXPECT_TRUE(outcome.console.out.empty());
    EXPECT_TRUE(outcome.console.err.empty());
}

TEST_F(SyncWithPeer, ReadsThePeerHeightFromAnyTokenOrder) {
    // Height 3 is what the peer claims; it holds five blocks and serves them.
    FakePeer peer(serve_chain(fixture_chain(), {{"STATUS?", "STATUS total_mined=5  height=3\n"}}));
    const Outcome outcome = sync(peer.address(), fixture_prefix(2));
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    // Only block 3 is fetched, because the claimed height bounds the fetch even though the peer
    // serves more.
    EXPECT_EQ(outcome.console.out, (std::vector{syncing_line(peer.address(), 3, 2), imported_line(3, peer.address())}));
    EXPECT_EQ(peer.requests(), requests_for_heights({3}));
}

TEST_F(SyncWithPeer, FreshNodeAdoptsThePeersGenesisAndImportsEveryBlock) {
    FakePeer peer(serve_chain(fixture_prefix(3)));
    // The local height is 0, but its genesis is not the peer's, so block 0 is fetched and adopted
    // before 1 to 3.
    const Outcome outcome = sync(peer.address(), fresh_chain());
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();

    const std::string& address = peer.address();
    EXPECT_EQ(outcome.console.out, (std::vector<std::string>{
                                       syncing_line(address, 3, 0),
                                       "P2P: adopted genesis block from " + address + ", local height now 0",
                                       imported_line(1, address),
                                       imported_line(2, address),
                                       imported_line(3, address),
                                   }));
    EXPECT_TRUE(outcome.console.err.empty());
    // Block 0 appears in the requests because of the adoption.
    EXPECT_EQ(peer.requests(), requests_for_heights({0, 1, 2, 3}));
    EXPECT_EQ(local_chain(), fixture_prefix(3));
    // After the sync, the file holds the pretty JSON of the chain it reached.
    EXPECT_EQ(zlt_test::read_file(chain_path_), zlt_core::to_json_pretty(fixture_prefix(3)));
}

// Another peer thread adopts a genesis and imports a block while this attempt
// waits for its genesis reply: the grown chain must keep its blocks, and the
// attempt fetches on from the height the chain has reached.
TEST_F(SyncWithPeer, AdoptionLeavesAChainThatHasGrownMeanwhileAlone) {
    // When block 0 is asked for, the handler swaps the shared chain under its lock for the
    // fixture's first two blocks. This stands in for another peer thread that got there first.
    FakePeer peer([this, serve = serve_chain(fixture_chain())](const std::string& request) {
        if (request == "GET_BLOCK height=0") {
            auto chain = chain_->lock();
            *chain = fixture_prefix(1);
        }
        return serve(request);
    });
    const Outcome outcome = sync(peer.address(), fresh_chain());
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();

    const std::string& address = peer.address();
    // No adoption line appears, because a chain already past height 0 is kept. The attempt goes on
    // from 2, the height after the grown tip, up to 5.
    EXPECT_EQ(outcome.console.out, (std::vector<std::string>{
                                       syncing_line(address, 5, 0),
                                       imported_line(2, address),
                                       imported_line(3, address),
                                       imported_line(4, address),
                                       imported_line(5, address),
                                   }));
    EXPECT_TRUE(outcome.console.err.empty());
    // Block 1 is never requested, since the chain already holds it.
    EXPECT_EQ(peer.requests(), requests_for_heights({0, 2, 3, 4, 5}));
    EXPECT_EQ(local_chain(), fixture_chain());
}

TEST_F(SyncWithPeer, AdoptionStillReplacesAGenesisAdoptedMeanwhile) {
    // Height 0 is still height 0: the chain holds nothing that adoption could lose.
    FakePeer peer([this, serve = serve_chain(fixture_prefix(1))](const std::string& request) {
        // The swap puts in another chain of only a genesis block, still at height 0.
        if (request == "GET_BLOCK height=0") *chain_->lock() = fresh_chain();
        return serve(request);
    });
    // The default chain's genesis is not the peer's either, so the attempt starts with block 0.
    const Outcome outcome = sync(peer.address(), Chain::new_chain());
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    // Index 1 is the line right after the syncing line.
    EXPECT_EQ(outcome.console.out.at(1), "P2P: adopted genesis block from " + peer.address() + ", local height now 0");
    // The peer's genesis replaced the swapped one, and block 1 followed it.
    EXPECT_EQ(local_chain(), fixture_prefix(1));
}

struct ReplyCase {
    std::optional<std::string> reply;  // nothing: the peer closes the connection
    std::string error_line;            // "{peer}" stands for the peer address
};

// Replaces each placeholder in turn, searching again from the start after every replacement.
std::string fill_peer(std::string text, const std::string& peer) {
    const std::string placeholder = "{peer}";
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder)) {
        text.replace(at, placeholder.size(), peer);
    }
    return text;
}

// For every row the attempt still succeeds: it prints the syncing line and one error, asks only
// for block 0, keeps its own chain and writes no chain file.
TEST_F(SyncWithPeer, KeepsItsOwnGenesisWhenTheGenesisReplyIsUnusable) {
    // The expected message is taken from the parser itself, so the row does not depend on its
    // wording.
    const std::string empty_json_error = zlt_core::from_json<Block>("").error();
    const ReplyCase cases[] = {
        {zlt_test::block_reply(1, fixture_block(1)),
         "P2P: peer {peer} sent BLOCK height 1 when we expected 0 for genesis"},
        {"BLOCK height=0\n", "P2P: failed to parse genesis block JSON from {peer}: " + empty_json_error},
        {"BLOCK height=-0 {}\n", "P2P: invalid genesis BLOCK height from {peer}: -0"},
        {"BLOCK height=\n", "P2P: invalid genesis BLOCK height from {peer}: "},
        {"BLOCK_NOT_FOUND height=0\n", "P2P: peer {peer} does not have genesis block 0"},
        {"BLOCK_NOT_FOUND\n", "P2P: peer {peer} does not have genesis block 0"},
        {" OK \n", "P2P: unexpected response for genesis from {peer}: OK"},
        {std::nullopt, "P2P: connection closed by peer {peer} while fetching genesis"},
    };
    for (const auto& [reply, error_line] : cases) {
        FakePeer peer(serve_chain(fixture_chain(), {{"GET_BLOCK height=0", reply}}));
        const Chain own = fresh_chain();
        const Outcome outcome = sync(peer.address(), own);
        ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
        EXPECT_EQ(outcome.console.out, std::vector{syncing_line(peer.address(), 5, 0)});
        EXPECT_EQ(outcome.console.err, std::vector{fill_peer(error_line, peer.address())});
        EXPECT_EQ(peer.requests(), requests_for_heights({0}));
        EXPECT_EQ(local_chain(), own);
        EXPECT_FALSE(std::filesystem::exists(chain_path_));
    }
}

// Heights 3, 4 and 5 are asked for at once: the problem with 4 comes in the
// middle of the window, after 3 and before 5, which is never imported.
TEST_F(SyncWithPeer, StopsFetchingAtAnUnusableBlockReplyAndKeepsEarlierImports) {
    Block broken_merkle = fixture_block(4);
    // Flipping one bit of the merkle root makes the header disagree with its transactions.
    broken_merkle.header.merkle_root[0] ^= 1;
    Block broken_pow = fixture_block(4);
    broken_pow.header.nonce -= 1;  // the fixture's nonce is the smallest that meets the target
    // JSON cut off after its first key.
    const std::string bad_json = R"({"header":)";
    const ReplyCase cases[] = {
        {zlt_test::block_reply(5, fixture_block(5)), "P2P: peer {peer} sent block height 5 when we expected 4"},
        {"BLOCK_NOT_FOUND height=4\n", "P2P: peer {peer} reported BLOCK_NOT_FOUND for height 4"},
        {"BLOCK height=4 " + bad_json + "\n",
         "P2P: failed to parse block JSON from {peer} for height 4: " + zlt_core::from_json<Block>(bad_json).error()},
        {"BLOCK height=4x {}\n", "P2P: invalid BLOCK height from {peer}: 4x"},
        {"STATUS height=5 total_mined=36000\n",
         "P2P: unexpected response from {peer}: STATUS height=5 total_mined=36000"},
        {zlt_test::block_reply(4, broken_merkle), "P2P: rejected block #4 from {peer}: invalid merkle root"},
        {zlt_test::block_reply(4, broken_pow), "P2P: rejected block #4 from {peer}: invalid PoW"},
        {std::nullopt, "P2P: connection closed by peer {peer} while fetching block 4"},
    };
    // For each row, block 3 is imported, block 4 fails with the row's error, and block 5 is not
    // imported.
    for (const auto& [reply, error_line] : cases) {
        FakePeer peer(serve_chain(fixture_chain(), {{"GET_BLOCK height=4", reply}}));
        const Outcome outcome = sync(peer.address(), fixture_prefix(2));
        ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
        EXPECT_EQ(outcome.console.out,
                  (std::vector{syncing_line(peer.address(), 5, 2), imported_line(3, peer.address())}));
        EXPECT_EQ(outcome.console.err, std::vector{fill_peer(error_line, peer.address())});
        // A peer that closes reads no further request.
        EXPECT_EQ(peer.requests_once_ended(), reply ? requests_for_heights({3, 4, 5}) : requests_for_heights({3, 4}));
        // Only block 3 was added to the local prefix at height 2.
        EXPECT_EQ(local_chain(), fixture_prefix(3));
    }
}

// The second of two swapped replies is never looked at: the first ends the
// attempt, as a fetch of one block at a time would have.
TEST_F(SyncWithPeer, EndsAtTheFirstOfTwoRepliesInTheWrongOrder) {
    // The replies for 3 and 4 are swapped.
    FakePeer peer(serve_chain(fixture_chain(), {{"GET_BLOCK height=3", zlt_test::block_reply(4, fixture_block(4))},
                                                {"GET_BLOCK height=4", zlt_test::block_reply(3, fixture_block(3))}}));
    const Outcome outcome = sync(peer.address(), fixture_prefix(2));
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    // Nothing is imported, since the first reply already has the wrong height.
    EXPECT_EQ(outcome.console.out, std::vector{syncing_line(peer.address(), 5, 2)});
    EXPECT_EQ(outcome.console.err,
              std::vector{"P2P: peer " + peer.address() + " sent block height 4 when we expected 3"});
    EXPECT_EQ(local_chain(), fixture_prefix(2));
}

// More heights than the window holds: requests go out as blocks come in, and
// a refused block deep in the fetch still ends it with every block below it
// imported and none above.
TEST_F(SyncWithPeer, TopsTheWindowUpAndStopsAtARefusalDeepInTheFetch) {
    // A fixture chain with its tip at 200.
    const Chain long_chain = zlt_test::load_fixture_chain("chain_200.json");
    constexpr std::uint64_t kLocal = 60;
    constexpr std::uint64_t kRefused = 150;
    Block broken = long_chain.blocks[kRefused];
    broken.header.merkle_root[0] ^= 1;
    const std::string refused_request = "GET_BLOCK height=" + std::to_string(kRefused);
    FakePeer peer(serve_chain(long_chain, {{refused_request, zlt_test::block_reply(kRefused, broken)}}));
    Chain local;
    // kLocal + 1 blocks, so the local tip is at height 60.
    local.blocks.assign(long_chain.blocks.begin(), long_chain.blocks.begin() + kLocal + 1);
    Chain expected;
    // Blocks 0 to 149: everything below the refused height.
    expected.blocks.assign(long_chain.blocks.begin(), long_chain.blocks.begin() + kRefused);

    const Outcome outcome = sync(peer.address(), local);
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    std::vector<std::string> lines{syncing_line(peer.address(), 200, kLocal)};
    // Import lines for 61 through 149, in order.
    for (std::uint64_t height = kLocal + 1; height < kRefused; ++height) {
        lines.push_back(imported_line(height, peer.address()));
    }
    EXPECT_EQ(outcome.console.out, lines);
    EXPECT_EQ(outcome.console.err,
              std::vector{"P2P: rejected block #150 from " + peer.address() + ": invalid merkle root"});
    EXPECT_EQ(local_chain(), expected);
    EXPECT_EQ(zlt_test::read_file(chain_path_), zlt_core::to_json_pretty(expected));
    const auto requests = peer.requests_once_ended();
    // At least 91 entries: the status request plus GET_BLOCK for 61 through 150. Requests past 150
    // that the window had already sent are allowed.
    ASSERT_GT(requests.size(), kRefused - kLocal);
    // Index 0 is the status request, so index 1 must be height 61 and index 90 must be height 150.
    // Any later request must keep counting up by one.
    for (std::size_t index = 1; index < requests.size(); ++index) {
        EXPECT_EQ(requests[index], "GET_BLOCK height=" + std::to_string(kLocal + index)) << "in order, each once";
    }
}

// The same lines as from a peer next door, from one 50 ms away each way.
TEST_F(SyncWithPeer, ImportsEveryBlockFromAPeerThatAnswersLate) {
    FakePeer peer(serve_chain(fixture_chain()));
    // The relay forwards both ways with the delay, and the sync connects to the relay instead of
    // the peer.
    zlt_test::DelayRelay relay(peer.address(), 50ms);
    const Outcome outcome = sync(relay.address(), fixture_prefix(1));
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    // The console lines name the relay's address, since that is what the attempt connected to.
    std::vector<std::string> lines{syncing_line(relay.address(), 5, 1)};
    for (std::uint64_t height = 2; height <= 5; ++height) lines.push_back(imported_line(height, relay.address()));
    EXPECT_EQ(outcome.console.out, lines);
    EXPECT_TRUE(outcome.console.err.empty());
    EXPECT_EQ(local_chain(), fixture_chain());
}

// A search under way when the attempt finds blocks to fetch is stopped
// before the first block is asked for.
TEST_F(SyncWithPeer, StopsTheMinersSearchBeforeItAsksForBlocks) {
    // The chain is replaced before the candidate is taken, so the candidate is built on tip 2.
    chain_ = SharedChain::make(fixture_prefix(2));
    // The candidate's tip_moved token is what a miner's search would watch.
    const MiningCandidate searched = chain_->mining_candidate("zlt1devminer0000000000000000000000000000");
    std::atomic<bool> stopped_when_asked{false};
    FakePeer peer([&, serve = serve_chain(fixture_chain())](const std::string& request) {
        // Records whether the stop had been requested by the time the first block request arrives;
        // the flag is atomic and is read only after the sync returns.
        if (request == "GET_BLOCK height=3") stopped_when_asked = searched.tip_moved.stop_requested();
        return serve(request);
    });
    // sync_again runs the attempt on chain_ as it now stands.
    const Outcome outcome = sync_again(peer.address());
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    EXPECT_TRUE(stopped_when_asked);
    EXPECT_EQ(local_chain(), fixture_chain());
}

TEST_F(SyncWithPeer, RefusesEveryBlockOfAPeerOnAnotherChain) {
    // Our own block 1 on our own genesis: the peer's block 2 links elsewhere.
    Chain own = fixture_prefix(1);
    // The changed nonce changes our block 1's hash, so the peer's block 2 no longer links to our
    // tip.
    own.blocks[1].header.nonce += 1;
    FakePeer peer(serve_chain(fixture_chain()));
    // The second attempt runs on the chain left by the first and gets the same refusal, so a
    // refusal leaves nothing behind that would change the next try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Outcome outcome = attempt == 0 ? sync(peer.address(), own) : sync_again(peer.address());
        ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
        EXPECT_EQ(outcome.console.out, std::vector{syncing_line(peer.address(), 5, 1)});
        EXPECT_EQ(outcome.console.err, std::vector{"P2P: rejected block #2 from " + peer.address() +
                                                   ": prev_block_hash does not match local tip"});
    }
    EXPECT_EQ(local_chain(), own);
}

TEST_F(SyncWithPeer, ImportsIntoMemoryWhenTheChainFileCannotBeWritten) {
    // The "missing" directory does not exist, so every save fails.
    chain_path_ = (dir_ / "missing" / "chain.json").string();
    FakePeer peer(serve_chain(fixture_prefix(2)));
    const Outcome outcome = sync(peer.address(), fresh_chain());
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();

    const std::string& address = peer.address();
    EXPECT_EQ(outcome.console.out, std::vector{syncing_line(address, 2, 0)});
    // There are three save failures: after the genesis, after block 1 and after block 2. Only
    // their starts are compared, because the rest is the system's error text.
    ASSERT_EQ(outcome.console.err.size(), 3u);
    EXPECT_TRUE(
        outcome.console.err[0].starts_with("P2P: failed to save chain after importing genesis from " + address + ": "));
    for (std::size_t height = 1; height <= 2; ++height) {
        EXPECT_TRUE(outcome.console.err[height].starts_with("P2P: failed to save chain after importing block " +
                                                            std::to_string(height) + " from " + address + ": "))
            << outcome.console.err[height];
    }
    // The failed saves did not stop the imports in memory.
    EXPECT_EQ(local_chain(), fixture_prefix(2));
}

TEST_F(SyncWithPeer, ReportsAPeerThatCannotBeReached) {
    // A port with nothing listening on it.
    const unsigned port = zlt_test::free_tcp_port();
    const Outcome outcome = sync(zlt_test::loopback(port), fresh_chain());
    // A failed connection is a console line, not a failed result.
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    EXPECT_TRUE(outcome.console.out.empty());
    EXPECT_EQ(outcome.console.err, std::vector{"P2P: failed to connect to 127.0.0.1:" + std::to_string(port) +
                                               ": Connection refused (os error 111)"});
}

TEST_F(SyncWithPeer, ReportsAnAddressThatResolvesToNothing) {
    // No port is given; only the prefix is compared, since the rest comes from the system.
    const Outcome outcome = sync("127.0.0.1", fresh_chain());
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    ASSERT_EQ(outcome.console.err.size(), 1u);
    EXPECT_TRUE(outcome.console.err[0].starts_with("P2P: failed to connect to 127.0.0.1: ")) << outcome.console.err[0];
}

TEST_F(SyncWithPeer, GivesUpOnASilentPeerAfterItsReadTimeOut) {
    // A handler that returns an empty string sends nothing back.
    FakePeer peer([](const std::string&) { return std::string(); });
    const Outcome outcome = sync(peer.address(), fresh_chain());
    ASSERT_FALSE(outcome.result.has_value());
    // The read timeout ends the attempt with a failed result, not with a console line.
    EXPECT_EQ(outcome.result.error(), os_error_text(EAGAIN));
    EXPECT_TRUE(outcome.console.out.empty());
    EXPECT_TRUE(outcome.console.err.empty());
}

// A peer that answers one byte at a time, slower than a whole reply may take:
// the attempt ends at the reply's deadline, not whenever the peer likes.
TEST_F(SyncWithPeer, GivesUpOnAReplyDrippedSlowerThanItsDeadline) {
    // Port 0 lets the system pick a free port, which is read back for the address.
    auto listener = net::bind_listener("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value()) << listener.error();
    const std::string address = zlt_test::loopback(net::local_port(*listener).value());
    std::atomic<bool> stop{false};
    std::thread dripper([&] {
        auto connection = net::accept_connection(*listener);
        if (!connection) return;
        (void)net::read_some(*connection, 64);  // the status request
        // A byte every 400 ms keeps every single read well inside 5 s.
        for (const char c : std::string("STATUS height=999 total_mined=0 ") + std::string(1000, ' ')) {
            if (stop || !net::write_all(*connection, std::string(1, c))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
    });
    const Outcome outcome = sync(address, fresh_chain());
    // Tells the dripper to quit at its next byte, so join does not wait out the whole text.
    stop = true;
    dripper.join();
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error(), os_error_text(EAGAIN));
    EXPECT_TRUE(outcome.console.out.empty());
}

// What a peer sends is escaped before it reaches a console line.
TEST_F(SyncWithPeer, EscapesThePeersTextInItsLines) {
    // ESC, BEL and a carriage return inside the line, before the final newline that ends it.
    FakePeer peer(serve_chain(fixture_chain(), {{"GET_BLOCK height=3", "NONSENSE \x1b[2J\x07\r!\n"}}));
    const Outcome outcome = sync(peer.address(), fixture_prefix(2));
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
    EXPECT_EQ(outcome.console.err, std::vector<std::string>{"P2P: unexpected response from " + peer.address() +
                                                            ": NONSENSE \\u{1b}[2J\\u{7}\\r!"});
}

TEST_F(SyncWithPeer, EndsWithAnErrorOnAReplyThatIsNotUtf8) {
    // A 0xff byte after a well-formed prefix.
    FakePeer peer(serve_chain(fixture_chain(), {{"GET_BLOCK height=3", "BLOCK height=3 \xff\n"}}));
    const Outcome outcome = sync(peer.address(), fixture_prefix(2));
    // Invalid UTF-8 fails the whole attempt instead of being logged, and only the syncing line
    // that came before it is printed.
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(outcome.console.out, std::vector{syncing_line(peer.address(), 5, 2)});
    EXPECT_TRUE(outcome.console.err.empty());
}

TEST_F(SyncWithPeer, EndsWithAnErrorOnAReplyLongerThan64MiB) {
    // 64 MiB is 67108864 bytes, and this line is longer than that. The handler returns it for
    // every request, STATUS? included.
    const std::string endless = "STATUS height=5 " + std::string(std::size_t{64} << 20, 'x') + "\n";
    FakePeer peer([&](const std::string&) { return endless; });
    const Outcome outcome = sync(peer.address(), fresh_chain());
    ASSERT_FALSE(outcome.result.has_value());
    // The error names the limit in bytes.
    EXPECT_EQ(outcome.result.error(), "line longer than 67108864 bytes");
}

}  // namespace
}  // namespace zlt_node::p2p
