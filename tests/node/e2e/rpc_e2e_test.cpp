// The RPC server of a running zeltad, spoken to over real sockets with raw
// requests (an HTTP client library would tidy up the very requests these
// tests are about).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/address_lookup.hpp"
#include "platform/connections.hpp"
#include "support/fixtures.hpp"
#include "support/node_process.hpp"
#include "support/tcp_client.hpp"
#include "support/test_support.hpp"
#include "zlt_core/json.hpp"

namespace zlt_test {
namespace {

constexpr std::string_view kNotFound = R"({"error":"Not found"})";
constexpr std::string_view kBlockNotFound = R"({"error":"block not found"})";
constexpr std::string_view kInvalidHeight = R"({"error":"invalid height"})";
constexpr std::string_view kOk = "HTTP/1.1 200 OK";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request";
constexpr std::string_view kNotFoundLine = "HTTP/1.1 404 Not Found";

std::string response(std::string_view status_line, std::string_view body) {
    return std::string(status_line) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::string balance_body(std::string_view escaped_address, std::uint64_t balance) {
    return R"({"address":")" + std::string(escaped_address) + R"(","balance":)" + std::to_string(balance) + "}";
}

bool any_line_contains(const std::vector<std::string>& lines, std::string_view needle) {
    for (const auto& line : lines) {
        if (line.find(needle) != std::string::npos) return true;
    }
    return false;
}

// Asks for the status until an answer comes (connection threads give their
// places back a moment after their clients have gone).
std::string first_answer_to_status(unsigned port) {
    for (int attempt = 0; attempt < 400; ++attempt) {
        std::string answer = http_exchange(port, "GET /status HTTP/1.1\r\n\r\n");
        if (!answer.empty()) return answer;
        std::this_thread::sleep_for(50ms);
    }
    return "";
}

// A zeltad in sync-only mode on free loopback ports, its data directory
// holding the five-block fixture chain.
class RunningNode {
public:
    explicit RunningNode(const std::vector<std::string>& launcher = {})
        : process_(NodeOptions{.fixture_chain = "chain_5.json", .launcher = launcher}) {}

    /// Waits for the RPC listener's line (and the P2P one); false if one never came.
    bool rpc_ready() { return process_.wait_until_listening(); }

    unsigned rpc_port() const { return process_.rpc_port(); }
    unsigned p2p_port() const { return process_.p2p_port(); }
    ChildProcess& process() { return process_; }

private:
    NodeProcess process_;
};

// One node serves every test of this suite.
class RpcEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        node_ = new RunningNode();
        ASSERT_TRUE(node_->rpc_ready());
    }
    static void TearDownTestSuite() {
        delete node_;
        node_ = nullptr;
    }

    static std::string ask(std::string_view request) { return http_exchange(node_->rpc_port(), request); }
    static unsigned port() { return node_->rpc_port(); }
    static ChildProcess& process() { return node_->process(); }

    static inline RunningNode* node_ = nullptr;
};

TEST_F(RpcEndToEnd, AnswersRawRequestsByTheRules) {
    const zlt_core::Chain& chain = chain_5();
    ASSERT_EQ(chain.blocks.size(), 6u);
    const std::string genesis = zlt_core::to_json_compact(chain.blocks[0]);
    const std::string block_3 = zlt_core::to_json_compact(chain.blocks[3]);
    const std::string tip = zlt_core::to_json_compact(chain.blocks[5]);
    const std::string miner = chain.blocks[1].transactions.at(0).outputs.at(0).address;
    const std::string status = R"({"height":5,"total_mined":36000})";

    struct Case {
        std::string request;
        std::string_view status_line;
        std::string body;
    };
    const Case cases[] = {
        {"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n", kOk, status},
        {"POST /status HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", kOk, status},
        {"GET /status", kOk, status},
        {"DELETE /status HTTP/0.9\r\n\r\n", kOk, status},
        {"GET\r\n\r\n", kNotFoundLine, std::string(kNotFound)},
        {"GET /status/ HTTP/1.1\r\n\r\n", kNotFoundLine, std::string(kNotFound)},
        {"GET /STATUS HTTP/1.1\r\n\r\n", kNotFoundLine, std::string(kNotFound)},
        {"GET /status?pretty=1 HTTP/1.1\r\n\r\n", kNotFoundLine, std::string(kNotFound)},
        {"GET /block/latest HTTP/1.1\r\n\r\n", kOk, tip},
        {"GET /blocks/latest HTTP/1.1\r\n\r\n", kOk, tip},
        {"GET /block/0 HTTP/1.1\r\n\r\n", kOk, genesis},
        {"GET /block/+0 HTTP/1.1\r\n\r\n", kOk, genesis},
        {"GET /block/3 HTTP/1.1\r\n\r\n", kOk, block_3},
        {"GET /block/6 HTTP/1.1\r\n\r\n", kNotFoundLine, std::string(kBlockNotFound)},
        {"GET /block/18446744073709551615 HTTP/1.1\r\n\r\n", kNotFoundLine, std::string(kBlockNotFound)},
        {"GET /block/18446744073709551616 HTTP/1.1\r\n\r\n", kBadRequest, std::string(kInvalidHeight)},
        {"GET /block/ HTTP/1.1\r\n\r\n", kBadRequest, std::string(kInvalidHeight)},
        {"GET /block/-1 HTTP/1.1\r\n\r\n", kBadRequest, std::string(kInvalidHeight)},
        {"GET /block/1?x HTTP/1.1\r\n\r\n", kBadRequest, std::string(kInvalidHeight)},
        {"GET /blocks/0 HTTP/1.1\r\n\r\n", kNotFoundLine, std::string(kNotFound)},
        {"GET /balance/" + miner + " HTTP/1.1\r\n\r\n", kOk, balance_body(miner, 36000)},
        {"GET /balance/ HTTP/1.1\r\n\r\n", kOk, balance_body("", 0)},
        {"GET /balance/a\"b\\c HTTP/1.1\r\n\r\n", kOk, balance_body(R"(a\"b\\c)", 0)},
        {"GET /balance/\xC3\xA9 HTTP/1.1\r\n\r\n", kOk, balance_body("\xC3\xA9", 0)},
        {"GET /balance/\xFF HTTP/1.1\r\n\r\n", kOk, balance_body("\xEF\xBF\xBD", 0)},
        {"GET /balance/" + std::string(1100, 'a') + " HTTP/1.1\r\n\r\n", kBadRequest,
         R"({"error":"request head too large"})"},
    };
    for (const auto& [request, status_line, body] : cases) {
        EXPECT_EQ(ask(request), response(status_line, body)) << "request: " << request;
    }
}

// The request head is gathered until its blank line, however the client's
// bytes are cut into TCP segments.
TEST_F(RpcEndToEnd, AnswersAHeadSentInTwoThreeAndManySegments) {
    const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::vector<std::string>> splits = {
        {"GET /sta", "tus HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"GET /status HTTP/1.1\r\n", "Host: 127.0.0.1\r\n", "\r\n"},
        {},
    };
    for (std::size_t at = 0; at < request.size(); at += 3) splits.back().push_back(request.substr(at, 3));
    for (const auto& pieces : splits) {
        TcpClient client(port());
        for (const std::string& piece : pieces) {
            client.send(piece);
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(client.read_until_close(), response(kOk, R"({"height":5,"total_mined":36000})"))
            << pieces.size() << " segments";
    }
}

// What comes after the head (a long body here) is read and dropped before
// the connection closes, so the response is never lost to a reset.
TEST_F(RpcEndToEnd, AnswersARequestWithALongBodyWithoutAReset) {
    const std::string body(256 * 1024, 'b');
    const std::string request =
        "POST /status HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (int attempt = 0; attempt < 20; ++attempt) {
        TcpClient client(port());
        std::thread sender([&] { client.send(request); });
        const std::string received = client.read_until_close();
        sender.join();
        ASSERT_EQ(received, response(kOk, R"({"height":5,"total_mined":36000})")) << "attempt " << attempt;
    }
}

TEST_F(RpcEndToEnd, SendsTheNotFoundResponseByteForByte) {
    EXPECT_EQ(ask("GET /nowhere HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
              "Connection: close\r\n\r\n{\"error\":\"Not found\"}");
}

TEST_F(RpcEndToEnd, ClientThatClosesWithoutSendingGetsNoReplyAndCausesNoMessage) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        TcpClient client(port());
        client.shutdown_write();
        EXPECT_EQ(client.read_until_close(), "");
    }
    // A served request after them: the server has long dealt with the silent ones.
    EXPECT_EQ(ask("GET /status HTTP/1.1\r\n\r\n"), response(kOk, R"({"height":5,"total_mined":36000})"));
    EXPECT_FALSE(any_line_contains(process().lines(Stream::err), "RPC")) << process().text(Stream::err);
}

TEST_F(RpcEndToEnd, AnswersCurl) {
    ChildProcess curl("/usr/bin/curl", {"--silent", "--show-error", "--include", "--max-time", "20",
                                        "http://" + loopback(port()) + "/status"});
    ASSERT_EQ(curl.wait_exit(), 0) << curl.text(Stream::err);
    EXPECT_EQ(curl.text(Stream::out), response(kOk, R"({"height":5,"total_mined":36000})"));

    ChildProcess curl_block("/usr/bin/curl", {"--silent", "--show-error", "--fail", "--max-time", "20",
                                              "http://" + loopback(port()) + "/block/2"});
    ASSERT_EQ(curl_block.wait_exit(), 0) << curl_block.text(Stream::err);
    EXPECT_EQ(curl_block.text(Stream::out), zlt_core::to_json_compact(chain_5().blocks.at(2)));
}

// Takes about five seconds: the server's deadline for the head.
TEST_F(RpcEndToEnd, DropsAClientThatSendsNothingWithoutAReplyOrMessage) {
    TcpClient idle(port());
    EXPECT_TRUE(idle.closed_by_peer(60s));
    EXPECT_EQ(idle.read_until_close(), "");
    EXPECT_FALSE(any_line_contains(process().lines(Stream::err), "RPC")) << process().text(Stream::err);
}

TEST(RpcBindFailure, IsReportedAndTheNodeRunsOn) {
    auto taken = zlt_node::net::bind_listener("127.0.0.1:0");
    ASSERT_TRUE(taken.has_value()) << taken.error();
    const unsigned taken_port = zlt_node::net::local_port(*taken).value();

    NodeProcess node({.rpc_bind = loopback(taken_port)});
    const unsigned p2p_port = node.p2p_port();
    const auto line = node.wait_for_line(Stream::err, "failed to bind RPC address");
    ASSERT_TRUE(line.has_value()) << node.text(Stream::err);
    EXPECT_EQ(*line, "failed to bind RPC address " + loopback(taken_port) + ": Address already in use (os error 98)");
    EXPECT_TRUE(node.wait_for_line(Stream::out, "Running in sync-only mode").has_value());
    ASSERT_TRUE(wait_for_port(p2p_port)) << "the peer-to-peer server did not start";
    TcpClient peer(p2p_port);
    peer.send("STATUS?\n");
    EXPECT_EQ(peer.read_line(), "STATUS height=0 total_mined=0\n");
    EXPECT_FALSE(any_line_contains(node.lines(Stream::out), "RPC server listening"));
}

// Held to 384 descriptors, the node serves 128 RPC connections at once; at
// that limit each new connection takes the place of the one that has waited
// longest without completing a request, and the episode is reported once.
TEST(RpcConnectionLimit, AtItsLimitANewcomerReplacesTheOneThatWaitedLongest) {
    RunningNode node({"/usr/bin/prlimit", "--nofile=384:384", "--"});
    ASSERT_TRUE(node.rpc_ready());
    std::vector<std::unique_ptr<TcpClient>> idle;
    for (int i = 0; i < 128; ++i) idle.push_back(std::make_unique<TcpClient>(node.rpc_port()));

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(http_exchange(node.rpc_port(), "GET /status HTTP/1.1\r\n\r\n"),
                  response(kOk, R"({"height":5,"total_mined":36000})"));
    }
    EXPECT_TRUE(idle.front()->closed_by_peer());
    const auto reported = node.process().wait_for_line(Stream::err, "RPC accept error: ");
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(*reported,
              "RPC accept error: 128 connections already open; closing the one that waited longest for each new one");

    idle.clear();
    EXPECT_EQ(first_answer_to_status(node.rpc_port()), response(kOk, R"({"height":5,"total_mined":36000})"));
    std::size_t limit_lines = 0;
    for (const auto& line : node.process().lines(Stream::err)) limit_lines += line.starts_with("RPC accept error");
    EXPECT_EQ(limit_lines, 1u) << node.process().text(Stream::err);
}

// With its descriptors used up the node cannot accept; it says so and serves
// again once connections have closed.
TEST(RpcDescriptorExhaustion, IsReportedAndServingResumes) {
#if defined(__SANITIZE_ADDRESS__)
    // Out of descriptors, the sanitizer runtime itself misbehaves inside
    // std::thread (a UBSan vptr report in the library's thread state); the
    // plain build runs this test.
    GTEST_SKIP() << "not meaningful under AddressSanitizer";
#endif
    RunningNode node({"/usr/bin/prlimit", "--nofile=40:40", "--"});
    ASSERT_TRUE(node.rpc_ready());
    std::vector<std::unique_ptr<TcpClient>> idle;
    for (int i = 0; i < 48; ++i) idle.push_back(std::make_unique<TcpClient>(node.rpc_port()));

    const auto reported = node.process().wait_for_line(Stream::err, "RPC accept error: ");
    ASSERT_TRUE(reported.has_value()) << node.process().text(Stream::err);
    EXPECT_EQ(*reported, "RPC accept error: Too many open files (os error 24)");

    idle.clear();
    EXPECT_EQ(first_answer_to_status(node.rpc_port()), response(kOk, R"({"height":5,"total_mined":36000})"));
}

}  // namespace
}  // namespace zlt_test
