// The examples of doc/rpc.md, doc/p2p.md and doc/metrics.md are run against a
// real node on the chain they were written from, and the limits that rpc.md
// states are put to the RPC server, so the documents cannot drift from the
// program. An example is a ```console block: lines starting with "$ " are
// commands for /bin/sh, the lines after one are its expected output.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/descriptors.hpp"
#include "services/http_server.hpp"
#include "support/node_process.hpp"
#include "support/tcp_client.hpp"
#include "support/test_support.hpp"

namespace zlt_node {
namespace {

using namespace std::chrono_literals;
using zlt_test::NodeProcess;

// The addresses the documents use, as a reader would start the node.
constexpr std::string_view kDocumentedRpc = "127.0.0.1:4001";
constexpr std::string_view kDocumentedP2p = "127.0.0.1 4000";
constexpr std::string_view kDocumentedMetrics = "127.0.0.1:4002";

struct Example {
    std::string document;
    int line = 0;  // of the command, for the failure message
    std::string command;
    std::string expected;
};

std::vector<Example> examples_in(const std::string& document) {
    std::istringstream text(zlt_test::read_file(std::filesystem::path(ZLT_DOC_DIR) / document));
    std::vector<Example> examples;
    bool in_console = false;
    int number = 0;
    for (std::string line; std::getline(text, line);) {
        ++number;
        if (!in_console) {
            in_console = line == "```console";
        } else if (line == "```") {
            in_console = false;
        } else if (line.starts_with("$ ")) {
            examples.push_back({document, number, line.substr(2), ""});
        } else if (!examples.empty()) {
            examples.back().expected += line + "\n";
        }
    }
    return examples;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Standard output of `command` as a terminal shows it: no carriage returns,
// no trailing line breaks (bodies end without one).
std::string run_shell(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return "<popen failed>";
    std::string output;
    char chunk[4096];
    while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe.get())) output.append(chunk, got);
    std::erase(output, '\r');
    while (output.ends_with('\n')) output.pop_back();
    return output;
}

TEST(DocumentExamples, EveryExampleGivesTheOutputShown) {
    const std::string metrics_address = zlt_test::loopback(zlt_test::free_tcp_port());
    // With --announce, which answers the announcement example and changes no other.
    NodeProcess node(
        {.fixture_chain = "chain_5.json", .extra_arguments = {"--metrics-bind", metrics_address, "--announce"}});
    ASSERT_TRUE(node.wait_until_listening()) << "the servers did not start\n" << node.text(zlt_test::Stream::err);
    ASSERT_TRUE(node.wait_for_line(zlt_test::Stream::out, "Metrics server listening on http://" + metrics_address));
    const unsigned rpc_port = node.rpc_port();
    const unsigned p2p_port = node.p2p_port();

    std::vector<Example> examples = examples_in("rpc.md");
    const std::vector<Example> p2p_examples = examples_in("p2p.md");
    const std::vector<Example> metrics_examples = examples_in("metrics.md");
    ASSERT_GE(examples.size(), 10u) << "rpc.md lost its examples";
    ASSERT_GE(p2p_examples.size(), 1u) << "p2p.md lost its nc exchange";
    ASSERT_GE(metrics_examples.size(), 1u) << "metrics.md lost its example";
    examples.insert(examples.end(), p2p_examples.begin(), p2p_examples.end());
    examples.insert(examples.end(), metrics_examples.begin(), metrics_examples.end());

    for (const Example& example : examples) {
        std::string command = example.command;
        replace_all(command, kDocumentedRpc, zlt_test::loopback(rpc_port));
        replace_all(command, kDocumentedP2p, "127.0.0.1 " + std::to_string(p2p_port));
        replace_all(command, kDocumentedMetrics, metrics_address);
        ASSERT_NE(command, example.command)
            << example.document << ":" << example.line << ": the example names neither documented address";
        std::string expected = example.expected;
        while (expected.ends_with('\n')) expected.pop_back();
        EXPECT_EQ(run_shell(command), expected) << example.document << ":" << example.line << ": $ " << example.command;
    }
}

// The examples of doc/explorer.md, against a node with the explorer on the
// chain they were written from.
TEST(DocumentExamples, EveryExplorerExampleGivesTheOutputShown) {
    constexpr std::string_view kDocumentedExplorer = "127.0.0.1:4003";
    const std::string explorer_address = zlt_test::loopback(zlt_test::free_tcp_port());
    NodeProcess node({.fixture_chain = "chain_5.json", .extra_arguments = {"--explorer-bind", explorer_address}});
    ASSERT_TRUE(node.wait_until_listening()) << "the servers did not start\n" << node.text(zlt_test::Stream::err);
    ASSERT_TRUE(node.wait_for_line(zlt_test::Stream::out, "Explorer server listening on http://" + explorer_address));

    const std::vector<Example> examples = examples_in("explorer.md");
    ASSERT_GE(examples.size(), 15u) << "explorer.md lost its examples";
    for (const Example& example : examples) {
        std::string command = example.command;
        replace_all(command, kDocumentedExplorer, explorer_address);
        ASSERT_NE(command, example.command)
            << example.document << ":" << example.line << ": the example names no documented address";
        std::string expected = example.expected;
        while (expected.ends_with('\n')) expected.pop_back();
        EXPECT_EQ(run_shell(command), expected) << example.document << ":" << example.line << ": $ " << example.command;
    }
}

// The numbers of one row of the limits table in rpc.md, by the beginning of
// its first cell ("1,024" reads as 1024).
std::vector<std::uint64_t> documented_limit(std::string_view row_start) {
    std::istringstream text(zlt_test::read_file(std::filesystem::path(ZLT_DOC_DIR) / "rpc.md"));
    bool in_limits = false;
    for (std::string line; std::getline(text, line);) {
        if (line.starts_with("#")) in_limits = line == "### Limits";
        if (!in_limits || !line.starts_with("| " + std::string(row_start))) continue;
        std::string value = line.substr(line.find('|', 1) + 1);
        std::erase(value, ',');
        std::vector<std::uint64_t> numbers;
        const std::regex number("[0-9]+");
        for (auto match = std::sregex_iterator(value.begin(), value.end(), number); match != std::sregex_iterator();
             ++match) {
            numbers.push_back(std::stoull(match->str()));
        }
        return numbers;
    }
    ADD_FAILURE() << "rpc.md has no limit row starting with " << row_start;
    return {};
}

std::string status_request_of_size(std::size_t size) {
    const std::string start = "GET /status HTTP/1.1\r\nX-Padding: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'p') + end;
}

constexpr std::string_view kStatusBody = R"({"height":5,"total_mined":36000})";

// The head's size and deadline as rpc.md states them, against the server:
// a head of exactly the documented size is answered, one byte more is too
// large; a head cut short is answered once the documented time has passed,
// and not before.
TEST(DocumentedRpcLimits, TheHeadsSizeAndDeadlineAreTheServers) {
    const std::vector<std::uint64_t> size = documented_limit("request head");
    const std::vector<std::uint64_t> deadline = documented_limit("time to send the head");
    ASSERT_EQ(size.size(), 1u);
    ASSERT_EQ(deadline.size(), 1u);
    EXPECT_EQ(size[0], http::kMaxRequestHeadBytes);
    EXPECT_EQ(std::chrono::seconds(deadline[0]), http::kHeadTimeout);

    NodeProcess node({.fixture_chain = "chain_5.json"});
    ASSERT_TRUE(node.wait_until_listening());
    const std::string answered = zlt_test::http_exchange(node.rpc_port(), status_request_of_size(size[0]));
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 200 OK\r\n") && answered.ends_with(kStatusBody)) << answered;
    const std::string too_large = zlt_test::http_exchange(node.rpc_port(), status_request_of_size(size[0] + 1));
    EXPECT_TRUE(too_large.starts_with("HTTP/1.1 400 Bad Request\r\n") &&
                too_large.ends_with(R"({"error":"request head too large"})"))
        << too_large;

    zlt_test::TcpClient slow(node.rpc_port());
    slow.send("GET /status HTTP/1.1\r\n");
    EXPECT_TRUE(slow.silent_for(std::chrono::seconds(deadline[0]) - 1s)) << "answered before the deadline";
    EXPECT_TRUE(slow.read_until_close(30s).ends_with(kStatusBody)) << "not answered once the deadline passed";
}

// The connection limit as rpc.md states it (a maximum, and under a low
// open-file limit half of what remains after a reserve, with a floor), against
// the rule in the code and a node held to a low limit: the connection that
// has waited longest makes room for a newcomer at exactly the documented
// number.
TEST(DocumentedRpcLimits, TheConnectionLimitIsTheServers) {
    const std::vector<std::uint64_t> limit = documented_limit("connections served at once");
    ASSERT_EQ(limit.size(), 3u) << "the maximum, the reserve and the floor";
    const auto documented_cap = [&limit](std::size_t open_file_limit) {
        const std::uint64_t spare = open_file_limit > limit[1] ? open_file_limit - limit[1] : 0;
        return std::clamp<std::uint64_t>(spare / 2, limit[2], limit[0]);
    };
    for (const std::size_t open_file_limit : {40u, 256u, 320u, 1024u, 2175u, 2176u, 1048576u}) {
        EXPECT_EQ(connection_cap_for(open_file_limit), documented_cap(open_file_limit)) << open_file_limit;
    }

    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    constexpr std::size_t kOpenFileLimit = 320;
    const std::uint64_t cap = documented_cap(kOpenFileLimit);
    NodeProcess node(
        {.fixture_chain = "chain_5.json",
         .launcher = {"/usr/bin/prlimit",
                      "--nofile=" + std::to_string(kOpenFileLimit) + ":" + std::to_string(kOpenFileLimit), "--"}});
    ASSERT_TRUE(node.wait_until_listening());
    std::vector<std::unique_ptr<zlt_test::TcpClient>> idle;
    for (std::uint64_t i = 0; i < cap; ++i) idle.push_back(std::make_unique<zlt_test::TcpClient>(node.rpc_port()));
    // Connections are accepted in turn, so the newcomer finds every idle one
    // admitted: the server at its limit.
    const std::string answered = zlt_test::http_exchange(node.rpc_port(), "GET /status HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(answered.ends_with(kStatusBody)) << answered;
    // Well before the head's deadline would close it.
    EXPECT_TRUE(idle.front()->closed_by_peer(2s)) << "the connection that waited longest makes room";
    EXPECT_EQ(node.wait_for_line(zlt_test::Stream::err, "RPC accept error: "),
              "RPC accept error: " + std::to_string(cap) +
                  " connections already open; closing the one that waited longest for each new one");
}

}  // namespace
}  // namespace zlt_node
