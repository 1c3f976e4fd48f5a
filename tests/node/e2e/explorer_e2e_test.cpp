// The explorer on a real node: served on its own port only when asked for,
// with its pages' security headers, answering what the RPC server answers;
// and without the option, no explorer at all and the RPC server as ever.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/node_process.hpp"
#include "support/tcp_client.hpp"
#include "support/test_support.hpp"

namespace zlt_node {
namespace {

using namespace std::chrono_literals;
using zlt_test::NodeProcess;

constexpr std::string_view kCsp =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'\r\n";

std::string get(unsigned port, std::string_view target) {
    return zlt_test::http_exchange(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

std::string body_of(const std::string& response) {
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

// The RPC replies a client sees today, whole (status line, headers, body).
std::vector<std::string> rpc_answers(unsigned port) {
    std::vector<std::string> answers;
    for (const std::string_view target :
         {"/status", "/block/1", "/block/latest", "/balance/zlt1devminer0000000000000000000000000000", "/api/status",
          "/", "/block/x"}) {
        answers.push_back(get(port, target));
    }
    return answers;
}

TEST(Explorer, ServesPagesAndApiOnItsOwnPortWithTheSecurityHeaders) {
    const unsigned explorer_port = zlt_test::free_tcp_port();
    NodeProcess node(
        {.fixture_chain = "chain_5.json", .extra_arguments = {"--explorer-bind", zlt_test::loopback(explorer_port)}});
    ASSERT_TRUE(node.wait_until_listening()) << node.text(zlt_test::Stream::err);
    ASSERT_TRUE(node.wait_for_line(zlt_test::Stream::out,
                                   "Explorer server listening on http://" + zlt_test::loopback(explorer_port) + "/"));

    const std::string front = get(explorer_port, "/");
    EXPECT_TRUE(front.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n")) << front;
    EXPECT_NE(front.find(kCsp), std::string::npos) << front;
    EXPECT_NE(front.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << front;

    const std::string status = get(explorer_port, "/api/status");
    EXPECT_TRUE(status.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")) << status;
    EXPECT_NE(status.find(kCsp), std::string::npos) << status;
    EXPECT_TRUE(body_of(status).starts_with(R"({"height":5,"total_mined":36000,)")) << status;

    // The RPC server is the same with the explorer as without it.
    EXPECT_EQ(get(node.rpc_port(), "/status"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 32\r\nConnection: close\r\n\r\n"
              R"({"height":5,"total_mined":36000})");
    EXPECT_EQ(body_of(get(node.rpc_port(), "/api/status")), R"({"error":"Not found"})");

    // Read-only, with the RPC server's head limit.
    EXPECT_TRUE(zlt_test::http_exchange(explorer_port, "POST /api/status HTTP/1.1\r\n\r\n")
                    .starts_with("HTTP/1.1 404 Not Found\r\n"));
    const std::string too_large =
        zlt_test::http_exchange(explorer_port, "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n");
    EXPECT_TRUE(too_large.starts_with("HTTP/1.1 400 Bad Request\r\n")) << too_large;
}

TEST(Explorer, WithoutTheOptionThereIsNoExplorerAndTheRpcAnswersAreUnchanged) {
    NodeProcess plain({.fixture_chain = "chain_5.json"});
    const unsigned explorer_port = zlt_test::free_tcp_port();
    NodeProcess explored(
        {.fixture_chain = "chain_5.json", .extra_arguments = {"--explorer-bind", zlt_test::loopback(explorer_port)}});
    ASSERT_TRUE(plain.wait_until_listening()) << plain.text(zlt_test::Stream::err);
    ASSERT_TRUE(explored.wait_until_listening()) << explored.text(zlt_test::Stream::err);
    ASSERT_TRUE(explored.wait_for_line(zlt_test::Stream::out, "Explorer server listening on"));

    const std::vector<std::string> answers = rpc_answers(plain.rpc_port());
    EXPECT_EQ(answers, rpc_answers(explored.rpc_port()));
    EXPECT_EQ(body_of(answers[4]), R"({"error":"Not found"})") << "no explorer route on the RPC server";
    EXPECT_EQ(answers[0].find("Content-Security-Policy"), std::string::npos);

    // Both have printed everything of their start-up by now.
    EXPECT_EQ(plain.text(zlt_test::Stream::out).find("Explorer"), std::string::npos)
        << plain.text(zlt_test::Stream::out);
}

}  // namespace
}  // namespace zlt_node
