/*
 * Tests the node's HTTP RPC service. request_target takes the path from the first request line,
 * route turns a path into a status and a JSON body read from a shared chain, and write_json and
 * handle_client put the answer on a socket. The socket tests run over a Unix socket pair: the test
 * writes a request into one end and serves the other, so the exact bytes a client gets can be
 * compared with the layout built by the response helper. A five-block sample chain gives fixed
 * totals and balances to check. One test checks that the chain lock is free while a large reply is
 * still being written.
 */
#include "services/rpc.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "protocols/http_status.hpp"
#include "protocols/rpc_routes.hpp"
#include "support/ledger_samples.hpp"
#include "zlt_core/json.hpp"

namespace zlt_node::rpc {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
namespace samples = zlt_test::samples;

// The miner address that collects 7200 at each of heights 1 to 3, so its balance is 21600.
constexpr std::string_view kMiner = "zlt1devminer0000000000000000000000000000";
constexpr std::string_view kNotFound = R"({"error":"Not found"})";
constexpr std::string_view kBlockNotFound = R"({"error":"block not found"})";
// The three error bodies route sends: an unknown path, a height with no block, and a height that
// does not parse.
constexpr std::string_view kInvalidHeight = R"({"error":"invalid height"})";

// Genesis, then three blocks of 7200 to the miner and one of 5 to an address
// that needs escaping in JSON.
zlt_core::Chain sample_chain() {
    // The totals the route cases expect come from this chain: tip height 4, total mined 3 × 7200 +
    // 5 = 21605. The genesis block pays 0 and so adds nothing.
    zlt_core::Chain chain;
    chain.blocks.push_back(samples::paying_block(0, 0, std::string(kMiner)));
    for (std::uint64_t height = 1; height <= 3; ++height) {
        chain.blocks.push_back(samples::paying_block(height, 7200, std::string(kMiner)));
    }
    // The quote and the backslash in this address make every route that echoes it check JSON
    // escaping.
    chain.blocks.push_back(samples::paying_block(4, 5, "q\"b\\s"));
    return chain;
}

struct SocketPair {
    net::Socket server_end;
    net::Socket client_end;
};

// Builds a connected AF_UNIX stream pair, so a test can play the client on one end while the code
// under test serves the other, with no network.
SocketPair socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {net::Socket(fds[0]), net::Socket(fds[1])};
}

// Reads 64 KiB at a time until a read fails or gives an empty chunk (end of stream). On failure it
// returns the bytes gathered so far and does not report the error.
std::string read_to_end(const net::Socket& socket) {
    std::string all;
    while (true) {
        auto chunk = net::read_some(socket, 65536);
        if (!chunk || chunk->empty()) return all;
        all += *chunk;
    }
}

// The exact byte layout the server is expected to write. Content-Length is the body's size in
// bytes, not in characters, which matters for non-ASCII bodies.
std::string response(std::string_view status_line, std::string_view body) {
    return std::string(status_line) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST(RequestTarget, IsTheSecondPieceOfTheFirstLine) {
    struct Case {
        std::string_view request;
        std::string_view target;
    };
    // In every case the target is the second whitespace-separated piece of the first line, or "/"
    // when there is none. Bytes that are not valid UTF-8 come back as U+FFFD, and nothing is
    // percent-decoded or stripped.
    const Case cases[] = {
        {"GET /status HTTP/1.1\r\nHost: x\r\n\r\n", "/status"},
        {"POST /status HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "/status"},
        {"GET /status", "/status"},    // no line break at all
        {"GET /status\n", "/status"},  // bare line feed
        {"GET", "/"},                  // one piece
        {"", "/"},                     // nothing but an empty line
        {"\r\n", "/"},
        {"\r\nGET /status HTTP/1.1\r\n", "/"},            // only the first line counts
        {"  GET \t /a   /b  \r\n", "/a"},                 // runs of whitespace, extra pieces
        {"GET\xC2\xA0/nbsp HTTP/1.1", "/nbsp"},           // U+00A0 is whitespace
        {"GET\xE3\x80\x80/ideographic", "/ideographic"},  // so is U+3000
        {"GET /\xFF", "/\xEF\xBF\xBD"},                   // invalid byte → U+FFFD
        {"GET /\xC3", "/\xEF\xBF\xBD"},                   // sequence cut short → U+FFFD
        {"GET /caf\xC3\xA9", "/caf\xC3\xA9"},             // valid UTF-8 kept
        {"GET /a\rb HTTP/1.1", "/a"},                     // a lone CR is whitespace too
        {"GET /x?y=1#z HTTP/1.1", "/x?y=1#z"},            // nothing is removed or decoded
        {"GET /%41", "/%41"},
    };
    for (const auto& [request, target] : cases) {
        EXPECT_EQ(request_target(request), target) << "request: " << request;
    }
}

class RouteTest : public ::testing::Test {
protected:
    // Each test gets its own fresh shared chain, so no test sees another's changes.
    ChainHandle chain = SharedChain::make(sample_chain());
    Reply route_to(std::string_view target) { return route(target, *chain); }
    // Serialises a block the same way the /block routes do, so expected bodies need no
    // hand-written JSON. at() throws if the index is out of range.
    std::string compact_block(std::size_t index) { return zlt_core::to_json_compact(chain->lock()->blocks.at(index)); }
};

TEST_F(RouteTest, AnswersEveryTargetByTheRules) {
    const std::string genesis = compact_block(0);
    const std::string tip = compact_block(4);
    struct Case {
        std::string_view target;
        std::uint16_t status;
        std::string body;
    };
    // The height after /block/ accepts one leading '+' and leading zeros. 18446744073709551615 is
    // the largest uint64, which parses and then finds no block (404), while one more overflows and
    // is refused (400). Paths are case-sensitive and take no trailing slash or query. Any text
    // after /balance/, even empty, is a valid address.
    const Case cases[] = {
        {"/status", 200, R"({"height":4,"total_mined":21605})"},
        {"/status/", 404, std::string(kNotFound)},
        {"/STATUS", 404, std::string(kNotFound)},
        {"/status?verbose=1", 404, std::string(kNotFound)},
        {"/", 404, std::string(kNotFound)},
        {"status", 404, std::string(kNotFound)},
        {"/block/latest", 200, tip},
        {"/blocks/latest", 200, tip},
        {"/block/0", 200, genesis},
        {"/block/+0", 200, genesis},
        {"/block/000", 200, genesis},
        {"/block/4", 200, tip},
        {"/block/5", 404, std::string(kBlockNotFound)},
        {"/block/18446744073709551615", 404, std::string(kBlockNotFound)},
        {"/block/18446744073709551616", 400, std::string(kInvalidHeight)},
        {"/block/", 400, std::string(kInvalidHeight)},
        {"/block/+", 400, std::string(kInvalidHeight)},
        {"/block/-1", 400, std::string(kInvalidHeight)},
        {"/block/++1", 400, std::string(kInvalidHeight)},
        {"/block/1a", 400, std::string(kInvalidHeight)},
        {"/block/0x1", 400, std::string(kInvalidHeight)},
        {"/block/latest/", 400, std::string(kInvalidHeight)},
        {"/block/Latest", 400, std::string(kInvalidHeight)},
        {"/block/\xEF\xBC\x91", 400, std::string(kInvalidHeight)},  // FULLWIDTH DIGIT ONE
        {"/blocks/0", 404, std::string(kNotFound)},
        {"/block", 404, std::string(kNotFound)},
        {"/balance/zlt1devminer0000000000000000000000000000", 200,
         R"({"address":"zlt1devminer0000000000000000000000000000","balance":21600})"},
        {"/balance/", 200, R"({"address":"","balance":0})"},
        {"/balance/nobody", 200, R"({"address":"nobody","balance":0})"},
        {"/balance/q\"b\\s", 200, R"({"address":"q\"b\\s","balance":5})"},
        {"/balance/\x01/\x7F", 200, "{\"address\":\"\\u0001/\x7F\",\"balance\":0}"},
        {"/balance/caf\xC3\xA9", 200, "{\"address\":\"caf\xC3\xA9\",\"balance\":0}"},
        {"/balance", 404, std::string(kNotFound)},
        {"/Balance/x", 404, std::string(kNotFound)},
    };
    for (const auto& [target, status, body] : cases) {
        EXPECT_EQ(route_to(target), (Reply{status, body})) << "target: " << target;
    }
}

// An empty chain reports height 0, the same as a chain holding only genesis, and has no latest
// block.
TEST(RouteOnEmptyChain, CountsHeightZeroAndFindsNoBlock) {
    const ChainHandle chain = SharedChain::make(zlt_core::Chain{});
    EXPECT_EQ(route("/status", *chain), (Reply{200, R"({"height":0,"total_mined":0})"}));
    EXPECT_EQ(route("/block/latest", *chain), (Reply{404, std::string(kBlockNotFound)}));
    EXPECT_EQ(route("/blocks/latest", *chain), (Reply{404, std::string(kBlockNotFound)}));
    EXPECT_EQ(route("/block/0", *chain), (Reply{404, std::string(kBlockNotFound)}));
}

TEST(AppendJsonString, EscapesExactlyAsTheLedgerWriterDoes) {
    std::string every_control_character;
    // All 32 control characters, 0x00 to 0x1F, including the NUL.
    for (char c = 0; c < 0x20; ++c) every_control_character += c;
    const std::string texts[] = {
        "",
        "plain",
        "\"quoted\"",
        "back\\slash",
        "solidus/and\x7F",
        every_control_character,
        "\xEF\xBF\xBD caf\xC3\xA9 \xF0\x9F\x98\x80",
    };
    // The writer puts an output's address last: {"value":0,"script_pubkey":[],"address":<text>}
    const std::string prefix = R"({"value":0,"script_pubkey":[],"address":)";
    for (const auto& text : texts) {
        const std::string compact = zlt_core::to_json_compact(zlt_core::TxOutput{0, {}, text});
        ASSERT_TRUE(compact.starts_with(prefix)) << compact;
        std::string escaped;
        zlt_core::append_json_string(escaped, text);
        // Cuts the prefix and the closing brace off the writer's output, leaving only the quoted
        // address for comparison.
        EXPECT_EQ(escaped, compact.substr(prefix.size(), compact.size() - prefix.size() - 1));
    }
}

TEST(AppendJsonString, WritesShortAndLowerCaseHexEscapes) {
    std::string escaped;
    zlt_core::append_json_string(escaped, "\b\t\n\f\r\x1F\x00"sv);
    EXPECT_EQ(escaped, R"("\b\t\n\f\r\u001f\u0000")");
}

// The status line of each status the servers send, and of others.
struct StatusLineCase {
    std::uint16_t status;
    std::string_view status_line;
};
// Statuses 0 and 201 stand for any status the servers never send. Both must fall back to 500.
constexpr StatusLineCase kStatusLines[] = {
    {200, "HTTP/1.1 200 OK"},
    {400, "HTTP/1.1 400 Bad Request"},
    {404, "HTTP/1.1 404 Not Found"},
    {500, "HTTP/1.1 500 Internal Server Error"},
    {0, "HTTP/1.1 500 Internal Server Error"},
    {201, "HTTP/1.1 500 Internal Server Error"},
};

TEST(HttpStatusLine, NamesEveryStatusTheServersSendAndAnyOtherAs500) {
    for (const auto& [status, status_line] : kStatusLines) EXPECT_EQ(http::status_line(status), status_line) << status;
}

TEST(WriteJson, LaysOutTheWholeResponse) {
    for (const auto& [status, status_line] : kStatusLines) {
        // A fresh pair for each status, because the server end is closed after every write.
        auto [server_end, client_end] = socket_pair();
        const std::string body = "{\"k\":\"\xC3\xA9\xE2\x86\x92\"}";  // 5 bytes of non-ASCII text
        ASSERT_TRUE(write_json(server_end, status, body));
        // Replacing the server end with an empty socket is what gives the client end of stream, so
        // read_to_end can return.
        server_end = net::Socket();
        EXPECT_EQ(read_to_end(client_end), response(status_line, body)) << "status " << status;
    }
}

TEST(WriteJson, GivesTheErrorWhenTheClientHasGone) {
    auto [server_end, client_end] = socket_pair();
    // Closing the client before the write makes the write fail. The error text carries the OS
    // error number, 32 (EPIPE).
    client_end = net::Socket();
    const auto written = write_json(server_end, 200, "{}");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

class HandleClientTest : public ::testing::Test {
protected:
    ChainHandle chain = SharedChain::make(sample_chain());

    // Sends `request` (then ends the stream), serves it, and gives what the
    // client received and what handle_client gave.
    std::pair<std::string, std::expected<void, std::string>> exchange(std::string_view request) {
        auto [server_end, client_end] = socket_pair();
        EXPECT_TRUE(net::write_all(client_end, request));
        ::shutdown(client_end.fd(), SHUT_WR);
        auto served = handle_client(server_end, chain);
        server_end = net::Socket();
        return {read_to_end(client_end), served};
    }
};

TEST_F(HandleClientTest, AnswersOneRequestWithTheExactResponse) {
    const auto [received, served] = exchange("GET /nothing-here HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(received,
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
              "Connection: close\r\n\r\n{\"error\":\"Not found\"}");
}

TEST_F(HandleClientTest, ClientThatClosesWithoutSendingGetsNothing) {
    // An empty request gets no reply at all, and it does not count as an error.
    const auto [received, served] = exchange("");
    EXPECT_TRUE(served.has_value());
    EXPECT_EQ(received, "");
}

// The request is answered once its head is in, however the client's bytes
// were cut into segments; the client keeps its connection open meanwhile.
TEST_F(HandleClientTest, GathersAHeadSentInSegments) {
    // Three ways to cut the same request: mid-target, between the CR and LF of a line ending, and
    // one byte per write.
    const std::string request = "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::vector<std::vector<std::string>> splits = {
        {"GET /sta", "tus HTTP/1.1\r\nHost: localhost\r\n\r\n"},
        {"GET /status HTTP/1.1\r", "\nHost: localhost\r\n", "\r\n"},
        {},
    };
    for (const char c : request) splits.back().emplace_back(1, c);
    for (const auto& pieces : splits) {
        auto [server_end, client_end] = socket_pair();
        std::string received;
        std::thread client([&pieces, &client_end, &received] {
            for (const std::string& piece : pieces) {
                ASSERT_TRUE(net::write_all(client_end, piece));
                // The pause spreads the pieces over separate reads on the server side rather than
                // letting them merge.
                std::this_thread::sleep_for(5ms);
            }
            received = read_to_end(client_end);
            ::shutdown(client_end.fd(), SHUT_WR);  // ends the server's drain
        });
        const auto served = handle_client(server_end, chain);
        client.join();
        ASSERT_TRUE(served.has_value()) << served.error();
        EXPECT_EQ(received, response("HTTP/1.1 200 OK", R"({"height":4,"total_mined":21605})"))
            << pieces.size() << " segments";
    }
}

TEST(ScanRequestHead, EndsAtTheFirstBlankLineWithin1024Bytes) {
    using enum HeadState;
    // The limit is 1024 bytes. 1020 bytes plus a four-byte blank line is exactly 1024 and is
    // complete, one byte more is too_large, and 1024 bytes with no blank line yet is too_large. A
    // bare "\n\n" also ends a head.
    const std::vector<std::pair<std::string, HeadState>> cases = {
        {"", incomplete},
        {"GET /status HTTP/1.1\r\n", incomplete},
        {"GET /status HTTP/1.1\r\n\r", incomplete},
        {"GET /status HTTP/1.1\r\n\r\n", complete},
        {"GET /status HTTP/1.1\n\n", complete},
        {"GET /status HTTP/1.1\r\nHost: x\r\n\r\nbody", complete},
        {"\r\n", complete},
        {std::string(1023, 'a'), incomplete},
        {std::string(1024, 'a'), too_large},
        {std::string(1020, 'a') + "\r\n\r\n", complete},
        {std::string(1021, 'a') + "\r\n\r\n", too_large},
    };
    for (const auto& [received, state] : cases) {
        EXPECT_EQ(scan_request_head(received), state) << received.substr(0, 40) << " (" << received.size() << ")";
    }
}

// A head is answered only when it ends within 1024 bytes: a target cut short
// would be answered for something the client never asked.
TEST_F(HandleClientTest, AnswersAHeadOf1024BytesAndRefusesOneOf1025) {
    const std::string prefix = "GET /balance/";
    const std::string suffix = " HTTP/1.1\r\n\r\n";
    // The prefix and suffix are 13 bytes each, so the address fills the request to exactly
    // kMaxRequestHeadBytes.
    const std::string address(kMaxRequestHeadBytes - prefix.size() - suffix.size(), 'a');
    const auto [fits, fits_served] = exchange(prefix + address + suffix);
    ASSERT_TRUE(fits_served.has_value()) << fits_served.error();
    EXPECT_EQ(fits, response("HTTP/1.1 200 OK", R"({"address":")" + address + R"(","balance":0})"));

    // One request is a single byte over the limit and one is far over it. Each gets the same 400
    // reply rather than an answer for a truncated target.
    for (const std::string& request : {prefix + address + "a" + suffix, prefix + std::string(1100, 'a') + suffix}) {
        const auto [received, served] = exchange(request);
        ASSERT_TRUE(served.has_value()) << served.error();
        EXPECT_EQ(received, response("HTTP/1.1 400 Bad Request", kHeadTooLargeBody));
    }
}

TEST_F(HandleClientTest, CountsContentLengthInBytesOfTheDecodedBody) {
    struct Case {
        std::string_view request;
        std::string_view address;
    };
    // These requests have no line ending and no blank line. Because the stream ends, they are
    // still answered. The second case shows why Content-Length must be counted after decoding: two
    // invalid bytes become two U+FFFD of three bytes each.
    const Case cases[] = {
        {"GET /balance/\xC3\xA9", "\xC3\xA9"},
        {"GET /balance/\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // two bytes in, six bytes out
    };
    for (const auto& [request, address] : cases) {
        const auto [received, served] = exchange(request);
        ASSERT_TRUE(served.has_value()) << served.error();
        EXPECT_EQ(received,
                  response("HTTP/1.1 200 OK", R"({"address":")" + std::string(address) + R"(","balance":0})"));
    }
}

TEST_F(HandleClientTest, GivesTheWriteErrorWhenTheClientHasGone) {
    auto [server_end, client_end] = socket_pair();
    // The request is fully sent before the client closes, so the read succeeds and only the
    // reply's write fails.
    ASSERT_TRUE(net::write_all(client_end, "GET /status HTTP/1.1\r\n\r\n"));
    client_end = net::Socket();
    const auto served = handle_client(server_end, chain);
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(served.error(), "Broken pipe (os error 32)");
}

// The chain lock covers building the body, not sending it: a client that
// reads slowly must not keep the miner and the peers from the chain.
TEST(HandleClientLocking, ReleasesTheChainLockBeforeWriting) {
    zlt_core::Chain big;
    // A 4 MiB address (4 << 20 bytes) makes the block's JSON far larger than the socket buffer, so
    // the server's write has to block until the client reads.
    big.blocks.push_back(samples::paying_block(0, 0, std::string(4 << 20, 'x')));  // far beyond a socket buffer
    const ChainHandle chain = SharedChain::make(std::move(big));
    auto [server_end, client_end] = socket_pair();
    ASSERT_TRUE(net::write_all(client_end, "GET /block/0 HTTP/1.1\r\n\r\n"));

    // The thread takes ownership of the server socket, and it stays blocked in the write while the
    // test tries the lock.
    std::thread server([&, socket = std::move(server_end)] { EXPECT_TRUE(handle_client(socket, chain)); });
    // Getting one byte shows the write has started. The rest cannot fit in the socket buffer, so
    // the server is now stuck mid-write.
    ASSERT_FALSE(net::read_some(client_end, 1).value().empty());  // the write has begun and is stuck
    // Takes the lock from a separate thread, so a lock still held by the server makes this wait
    // time out after 5 s instead of hanging the test.
    auto locked = std::async(std::launch::async, [&] { return chain->lock()->blocks.size(); });
    const bool got_lock = locked.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(got_lock) << "the chain lock is held while the response is written";
    // Draining the socket lets the blocked write finish, so the server thread can be joined.
    const std::string rest = read_to_end(client_end);
    server.join();
    // The reply contains the whole 4 MiB address plus headers and JSON around it, so it must be
    // longer than 4 << 20 bytes.
    EXPECT_GT(rest.size(), std::size_t{4 << 20});
}

}  // namespace
}  // namespace zlt_node::rpc
