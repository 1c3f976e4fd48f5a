// The inbound P2P server of the real zeltad, over real sockets: one sync-only
// node per suite, loaded with the five-block fixture chain.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "support/fake_peer.hpp"
#include "support/fixtures.hpp"
#include "support/node_process.hpp"
#include "support/tcp_client.hpp"
#include "support/test_support.hpp"
#include "zlt_core/json.hpp"

namespace {

using zlt_core::Chain;
using zlt_test::NodeProcess;
using zlt_test::Stream;
using zlt_test::TcpClient;
using namespace std::chrono_literals;

const Chain& fixture_chain() { return zlt_test::chain_5(); }

std::string block_reply(std::uint64_t height) {
    return zlt_test::block_reply(height, fixture_chain().blocks.at(height));
}

std::string status_reply() {
    return "STATUS height=5 total_mined=" + std::to_string(fixture_chain().total_mined_reward()) + "\n";
}

// A sync-only node serving the fixture chain on a free loopback port.
struct ServingNode {
    std::unique_ptr<NodeProcess> process;
    unsigned port = 0;

    // `launcher` runs in front of zeltad (e.g. prlimit with its arguments).
    explicit ServingNode(std::vector<std::string> launcher = {})
        : process(std::make_unique<NodeProcess>(
              zlt_test::NodeOptions{.fixture_chain = "chain_5.json", .launcher = std::move(launcher)})),
          port(process->p2p_port()) {
        EXPECT_TRUE(process->wait_until_listening()) << process->text(Stream::err);
        EXPECT_TRUE(zlt_test::wait_for_port(port));
    }

    // Every standard-error line about the client on `client_port`, in order.
    std::vector<std::string> errors_about(unsigned client_port) const {
        const std::string address = "127.0.0.1:" + std::to_string(client_port) + ":";
        std::vector<std::string> found;
        for (const auto& line : process->lines(Stream::err)) {
            if (line.find(address) != std::string::npos) found.push_back(line);
        }
        return found;
    }
};

class P2pInbound : public ::testing::Test {
protected:
    static void SetUpTestSuite() { node_ = new ServingNode(); }
    static void TearDownTestSuite() {
        delete node_;
        node_ = nullptr;
    }

    static ServingNode* node_;
};

ServingNode* P2pInbound::node_ = nullptr;

TEST_F(P2pInbound, ListensOnTheAddressAsConfigured) {
    EXPECT_EQ(node_->process->wait_for_line(Stream::out, "P2P server listening on"),
              "P2P server listening on " + zlt_test::loopback(node_->port));
}

TEST_F(P2pInbound, AnswersStatusWithBlanksAroundItAndCrLf) {
    TcpClient client(node_->port);
    for (const std::string request : {"STATUS?\n", "  STATUS?  \n", "STATUS?\r\n", "\t STATUS?\u3000\r\n"}) {
        client.send(request);
        EXPECT_EQ(client.read_line(), status_reply()) << request;
    }
}

TEST_F(P2pInbound, ReportsLinesThatAreNotRequestsAndAnswersNothing) {
    const std::string lines[] = {
        "status?",           "STATUS", "STATUS? now", "STATUS ?", "GET_BLOCK  height=1", "get_block height=1",
        "GET_BLOCK height 1"};
    TcpClient client(node_->port);
    for (const auto& line : lines) client.send(line + "\n");
    client.send("STATUS?\n");
    // Replies come in request order, so the first one is for "STATUS?".
    EXPECT_EQ(client.read_line(), status_reply());

    std::vector<std::string> expected;
    for (const auto& line : lines) {
        expected.push_back("P2P: unknown message from 127.0.0.1:" + std::to_string(client.local_port()) + ": " + line);
    }
    // Standard error reaches the test through its own pipe: wait for the last line.
    EXPECT_TRUE(node_->process->wait_for_line(Stream::err, expected.back()).has_value());
    EXPECT_EQ(node_->errors_about(client.local_port()), expected);
}

// A peer's line reaches the log escaped: no escape sequence for a terminal,
// no carriage return to overwrite the line, no bell.
TEST_F(P2pInbound, ReportsAPeersControlCharactersEscaped) {
    TcpClient client(node_->port);
    client.send("hello \x1b[31mred\x1b[0m\rfake line\x07 \xe2\x80\x8b \"q\" \\\n");
    const std::string expected = "P2P: unknown message from 127.0.0.1:" + std::to_string(client.local_port()) +
                                 ": hello \\u{1b}[31mred\\u{1b}[0m\\rfake line\\u{7} \\u{200b} \"q\" \\";
    EXPECT_EQ(node_->process->wait_for_line(Stream::err, std::to_string(client.local_port())), expected);
    const std::string log = node_->process->text(Stream::err);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_EQ(log.find('\x07'), std::string::npos);
}

TEST_F(P2pInbound, IgnoresEmptyLinesAndBlockRequestsWithoutAHeight) {
    const std::string lines[] = {"",
                                 "   \t",
                                 "GET_BLOCK height=",
                                 "GET_BLOCK height=-1",
                                 "GET_BLOCK height=+",
                                 "GET_BLOCK height=abc",
                                 "GET_BLOCK height=1 2",
                                 "GET_BLOCK height= 1",
                                 "GET_BLOCK height=18446744073709551616"};
    TcpClient client(node_->port);
    for (const auto& line : lines) {
        client.send(line + "\n");
        client.send("GET_BLOCK height=2\n");
        EXPECT_EQ(client.read_line(), block_reply(2)) << line;
    }
    EXPECT_TRUE(node_->errors_about(client.local_port()).empty());
}

TEST_F(P2pInbound, ServesBlocksByteForByteWhateverTheHeightsSpelling) {
    TcpClient client(node_->port);
    for (const std::string height : {"5", "+5", "005"}) {
        client.send("GET_BLOCK height=" + height + "\n");
        const auto reply = client.read_line();
        EXPECT_EQ(reply, block_reply(5)) << height;

        const std::string prefix = "BLOCK height=5 ";
        ASSERT_TRUE(reply.has_value() && reply->starts_with(prefix));
        const auto block = zlt_core::from_json<zlt_core::Block>(reply->substr(prefix.size()));
        ASSERT_TRUE(block.has_value()) << block.error();
        EXPECT_EQ(*block, fixture_chain().blocks[5]);
    }
    client.send("GET_BLOCK height=0\n");
    EXPECT_EQ(client.read_line(), block_reply(0));
}

TEST_F(P2pInbound, AnswersNotFoundForHeightsAboveTheTip) {
    TcpClient client(node_->port);
    for (const std::string height : {"6", "18446744073709551615"}) {
        client.send("GET_BLOCK height=" + height + "\n");
        EXPECT_EQ(client.read_line(), "BLOCK_NOT_FOUND height=" + height + "\n");
    }
}

TEST_F(P2pInbound, AnswersPipelinedRequestsInOrder) {
    TcpClient client(node_->port);
    client.send("GET_BLOCK height=1\nSTATUS?\nGET_BLOCK height=9\n");
    EXPECT_EQ(client.read_line(), block_reply(1));
    EXPECT_EQ(client.read_line(), status_reply());
    EXPECT_EQ(client.read_line(), "BLOCK_NOT_FOUND height=9\n");
}

TEST_F(P2pInbound, AnswersALastLineWithoutLineFeedThenCloses) {
    TcpClient client(node_->port);
    client.send("GET_BLOCK height=3");
    client.shutdown_write();
    EXPECT_EQ(client.read_until_close(), block_reply(3));
    EXPECT_TRUE(node_->errors_about(client.local_port()).empty());
}

TEST_F(P2pInbound, ClosesAConnectionThatSendsBytesThatAreNotUtf8AndServesOthers) {
    TcpClient client(node_->port);
    client.send("STATUS?\xff\n");
    EXPECT_EQ(client.read_until_close(), "");
    EXPECT_EQ(node_->process->wait_for_line(Stream::err, "P2P inbound error: stream"),
              "P2P inbound error: stream did not contain valid UTF-8");

    TcpClient next(node_->port);
    next.send("STATUS?\n");
    EXPECT_EQ(next.read_line(), status_reply());
}

TEST_F(P2pInbound, ClosesAConnectionWhoseRequestLineIsLongerThan4096Bytes) {
    TcpClient longest(node_->port);
    // 4096 bytes with the line feed: still a request.
    const std::string padded = "GET_BLOCK height=" + std::string(4096 - 19, '0') + "4";
    longest.send(padded + "\n");
    EXPECT_EQ(longest.read_line(), block_reply(4));

    TcpClient client(node_->port);
    client.send(std::string(4096, 'x') + "\nSTATUS?\n");
    EXPECT_EQ(client.read_until_close(), "");
    EXPECT_EQ(node_->process->wait_for_line(Stream::err, "P2P inbound error: line"),
              "P2P inbound error: line longer than 4096 bytes");

    TcpClient next(node_->port);
    next.send("STATUS?\n");
    EXPECT_EQ(next.read_line(), status_reply());
}

// A node of its own: every connection it serves is one of this test's. Held
// to 384 descriptors, it serves 128 connections at once; at that limit a
// newcomer takes the place of the connection that has waited longest since
// its last request, and the episode is reported once.
TEST(P2pInboundLimit, AtItsLimitANewcomerReplacesTheOneThatWaitedLongest) {
    constexpr int kLimit = 128;
    ServingNode node({"/usr/bin/prlimit", "--nofile=384:384", "--"});
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < kLimit; ++i) {
        clients.push_back(std::make_unique<TcpClient>(node.port));
        clients.back()->send("STATUS?\n");
        ASSERT_EQ(clients.back()->read_line(), status_reply()) << "connection " << i;
    }
    // The first client asks again: now the second one has waited longest.
    clients[0]->send("STATUS?\n");
    ASSERT_EQ(clients[0]->read_line(), status_reply());

    std::vector<std::unique_ptr<TcpClient>> newcomers;  // kept open: each keeps the place it took
    for (std::size_t evicted : {1u, 2u}) {
        newcomers.push_back(std::make_unique<TcpClient>(node.port));
        newcomers.back()->send("STATUS?\n");
        EXPECT_EQ(newcomers.back()->read_line(), status_reply());
        EXPECT_TRUE(clients[evicted]->closed_by_peer()) << "client " << evicted;
    }
    clients[0]->send("STATUS?\n");
    EXPECT_EQ(clients[0]->read_line(), status_reply());

    const auto line = node.process->wait_for_line(Stream::err, "P2P: serving");
    EXPECT_EQ(line, "P2P: serving 128 connections; closing the one that waited longest for each new one");
    std::size_t limit_lines = 0;
    for (const auto& err : node.process->lines(Stream::err)) limit_lines += err.starts_with("P2P: serving");
    EXPECT_EQ(limit_lines, 1u) << node.process->text(Stream::err);
}

// Out of descriptors, the listener reports the failed accept, and serves
// again once connections close.
TEST(P2pDescriptorExhaustion, IsReportedAndServingResumes) {
#if defined(__SANITIZE_ADDRESS__)
    // Out of descriptors, the sanitizer runtime itself misbehaves inside
    // std::thread (a UBSan vptr report in the library's thread state); the
    // plain build runs this test.
    GTEST_SKIP() << "not meaningful under AddressSanitizer";
#endif
    ServingNode node({"/usr/bin/prlimit", "--nofile=40:40", "--"});
    std::vector<std::unique_ptr<TcpClient>> idle;
    for (int i = 0; i < 48; ++i) idle.push_back(std::make_unique<TcpClient>(node.port));

    const auto reported = node.process->wait_for_line(Stream::err, "P2P accept error: ");
    ASSERT_TRUE(reported.has_value()) << node.process->text(Stream::err);
    EXPECT_EQ(*reported, "P2P accept error: Too many open files (os error 24)");

    idle.clear();
    TcpClient client(node.port);
    client.send("STATUS?\n");
    EXPECT_EQ(client.read_line(), status_reply());
}

}  // namespace
