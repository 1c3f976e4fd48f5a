// The metrics of a running zeltad: what its page says after real sync
// attempts, RPC requests and saves, what promtool thinks of the page, which
// requests the metrics server answers, and a node without --metrics-bind,
// which has no metrics port, line or thread at all.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/address_lookup.hpp"
#include "platform/connections.hpp"
#include "support/child_process.hpp"
#include "support/fake_peer.hpp"
#include "support/fixtures.hpp"
#include "support/metrics_page.hpp"
#include "support/node_process.hpp"
#include "support/tcp_client.hpp"
#include "support/test_support.hpp"
#include "zlt_core/hashing.hpp"

namespace zlt_test {
namespace {

constexpr const char* kPromtool = "/usr/bin/promtool";

// Scans the node's command line for "--metrics-bind" and returns the word after it, or an empty
// string when the option is absent. The bound `i + 1 < size` keeps a flag given last, with no
// value, from being read past the end.
std::string metrics_bind_of(const NodeProcess& node) {
    const auto& arguments = node.arguments();
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "--metrics-bind") return arguments[i + 1];
    }
    return "";
}

unsigned port_of(const std::string& address) {
    return static_cast<unsigned>(std::stoul(address.substr(address.rfind(':') + 1)));
}

// The body of an HTTP response, empty when there is no blank line.
std::string body_of(const std::string& response) {
    // The +4 skips the four bytes of the blank line itself, so the body starts right after the
    // head.
    const auto blank = response.find("\r\n\r\n");
    return blank == std::string::npos ? "" : response.substr(blank + 4);
}

// chain_5.json with the pays-million block at height 6 and, at height 7, a
// block that links to it but whose merkle root is wrong.
zlt_core::Chain chain_with_a_bad_seventh_block() {
    // Block 7 is a copy of block 6 with its height raised and its previous hash taken from block
    // 6's header, so it links to the tip. Its zeroed merkle root is what the page test expects the
    // node to refuse it for, under reason "merkle_root".
    zlt_core::Chain chain = chain_5();
    chain.blocks.push_back(load_fixture_block("chain_5_next_pays_million.json"));
    zlt_core::Block bad = chain.blocks.back();
    bad.header.height = 7;
    bad.header.prev_block_hash = zlt_core::hash_block_header(chain.blocks.back().header);
    bad.header.merkle_root.fill(0);
    chain.blocks.push_back(bad);
    return chain;
}

// One node for the suite: sync-only on chain_5.json, with a peer that gives
// it one good block and one bad one, and a peer that is not there.
class MetricsEndToEnd : public ::testing::Test {
protected:
    // Starts one node for every TEST_F below; the members are static pointers so they live across
    // the tests of the suite. The peer is made first because the node's argument list needs its
    // address. The waits mean the tests begin only after the node has listened, printed its
    // metrics line, refused block 7 and failed to reach the absent port.
    static void SetUpTestSuite() {
        peer_ = new FakePeer(serve_chain(chain_with_a_bad_seventh_block()));
        absent_peer_ = new std::string(loopback(free_tcp_port()));
        node_ = new NodeProcess({.fixture_chain = "chain_5.json",
                                 .peers = {peer_->address(), *absent_peer_},
                                 .extra_arguments = {"--metrics-bind", loopback(free_tcp_port())}});
        ASSERT_TRUE(node_->wait_until_listening()) << node_->text(Stream::err);
        ASSERT_TRUE(node_->wait_for_line(Stream::out,
                                         "Metrics server listening on http://" + metrics_bind_of(*node_) + "/metrics"));
        ASSERT_TRUE(node_->wait_for_line(Stream::err, "P2P: rejected block #7 from " + peer_->address()))
            << node_->text(Stream::err);
        ASSERT_TRUE(node_->wait_for_line(Stream::err, "P2P: failed to connect to " + *absent_peer_));
    }
    // Deletes the node before the peer it syncs from, then the address string.
    static void TearDownTestSuite() {
        delete node_;
        delete peer_;
        delete absent_peer_;
    }

    // Reads the port back from the node's own argument rather than keeping it in another field.
    static unsigned metrics_port() { return port_of(metrics_bind_of(*node_)); }
    static std::string scrape() { return http_exchange(metrics_port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"); }

    static inline NodeProcess* node_ = nullptr;
    static inline FakePeer* peer_ = nullptr;
    static inline std::string* absent_peer_ = nullptr;
};

// Each request lands in its own series: /block/99 is a 404 of route "block", /block/x a 400 of the
// same route, /nowhere a 404 of route "other".
TEST_F(MetricsEndToEnd, ThePageCountsWhatTheNodeDid) {
    const unsigned rpc = node_->rpc_port();
    for (const char* request :
         {"GET /status HTTP/1.1\r\n\r\n", "POST /status HTTP/1.1\r\n\r\n", "GET /block/99 HTTP/1.1\r\n\r\n",
          "GET /block/x HTTP/1.1\r\n\r\n", "GET /nowhere HTTP/1.1\r\n\r\n"}) {
        ASSERT_FALSE(http_exchange(rpc, request).empty()) << request;
    }

    const std::string response = scrape();
    // The Content-Length expected is the size of the body actually received, so the header must
    // agree with the bytes sent.
    ASSERT_TRUE(
        response.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                             "Content-Length: " +
                             std::to_string(body_of(response).size()) + "\r\nConnection: close\r\n\r\n"))
        << response.substr(0, 200);
    const MetricsPage page = read_metrics_page(body_of(response));
    const std::string peer = "{peer=\"" + peer_->address() + "\"}";
    const std::string absent = "{peer=\"" + *absent_peer_ + "\"}";
    // The height stays at 6 because block 7 is refused, while the peer's advertised height is 7.
    // The reward adds chain_5's 36000 to the pays-million block's 1,000,000. The absent peer never
    // answered, so its height and last-success time are 0.
    const std::vector<std::pair<std::string, double>> expected{
        {"zelta_chain_height", 6},
        {"zelta_chain_mined_reward_zlt", 36000 + 1000000},
        {"zelta_blocks_imported_total", 1},
        {"zelta_blocks_mined_total", 0},
        {"zelta_chain_save_duration_seconds_count", 1},
        {"zelta_chain_save_failures_total", 0},
        {"zelta_mining_threads", 0},
        {"zelta_peer_height" + peer, 7},
        {"zelta_peer_height" + absent, 0},
        {"zelta_peer_last_success_timestamp_seconds" + absent, 0},
        {R"(zelta_rpc_requests_total{code="200",route="status"})", 2},
        {R"(zelta_rpc_requests_total{code="404",route="block"})", 1},
        {R"(zelta_rpc_requests_total{code="400",route="block"})", 1},
        {R"(zelta_rpc_requests_total{code="404",route="other"})", 1},
        {R"(zelta_rpc_request_duration_seconds_count{route="status"})", 2},
        {R"(zelta_connections_evicted_total{server="rpc"})", 0},
    };
    for (const auto& [series, value] : expected) {
        EXPECT_EQ(page.value(series), value) << series;
    }
    // Must be a Unix time in seconds, not zero, for the peer that did answer.
    EXPECT_GT(page.value("zelta_peer_last_success_timestamp_seconds" + peer).value_or(0), 1.7e9);
    // The peer offers its bad block again at every attempt, 15 s apart; each
    // refusal is a sync error of that peer.
    const double refused = page.value(R"(zelta_blocks_rejected_total{reason="merkle_root"})").value_or(0);
    EXPECT_GE(refused, 1);
    EXPECT_EQ(page.value("zelta_peer_sync_errors_total" + peer), refused);
    // The scrape that fetched this page holds a metrics connection while the page is built, so at
    // least one is open.
    EXPECT_GE(page.value(R"(zelta_connections_open{server="metrics"})").value_or(0), 1) << "this very request";
    EXPECT_GE(page.value("zelta_peer_sync_errors_total" + absent).value_or(0), 1);
    bool versioned = false;
    for (const auto& [series, value] : page.samples) versioned |= series.starts_with("zelta_build_info{version=\"");
    EXPECT_TRUE(versioned);
}

TEST_F(MetricsEndToEnd, PromtoolAcceptsThePage) {
    if (::access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is not installed (package prometheus)";
    // Every kind of series is on the page: histograms with and without
    // labels, counters by peer, by route and code.
    ASSERT_FALSE(http_exchange(node_->rpc_port(), "GET /balance/x HTTP/1.1\r\n\r\n").empty());
    TempDir dir;
    write_file(dir / "page.txt", body_of(scrape()));
    // The file's path is passed as $0 instead of being pasted into the command text, so the shell
    // does no word splitting on it.
    ChildProcess promtool("/bin/sh",
                          {"-c", std::string(kPromtool) + " check metrics < \"$0\"", (dir / "page.txt").string()});
    EXPECT_EQ(promtool.wait_exit(), 0) << promtool.text(Stream::out) << promtool.text(Stream::err);
    EXPECT_EQ(promtool.text(Stream::out) + promtool.text(Stream::err), "") << "promtool's lint found something";
}

TEST_F(MetricsEndToEnd, AnythingButAGetOfMetricsIsNotFound) {
    // Other methods, other paths and even a query string on /metrics all get the same reply. "Not
    // found\n" is exactly the 10 bytes that Content-Length states.
    for (const char* request : {"GET / HTTP/1.1\r\n\r\n", "POST /metrics HTTP/1.1\r\n\r\n",
                                "GET /metrics?x=1 HTTP/1.1\r\n\r\n", "GET /status HTTP/1.1\r\n\r\n"}) {
        EXPECT_EQ(http_exchange(metrics_port(), request),
                  "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
                  "Connection: close\r\n\r\nNot found\n")
            << request;
    }
    // The 2,000-byte header makes the head exceed the server's head limit, so it is refused before
    // any route is chosen.
    const std::string too_large = "GET /metrics HTTP/1.1\r\nX: " + std::string(2000, 'x') + "\r\n\r\n";
    EXPECT_TRUE(http_exchange(metrics_port(), too_large).starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

// The threads of a process and its sockets, from /proc.
struct ProcessCounts {
    std::size_t threads = 0;
    std::size_t sockets = 0;
};

// Each entry under task is one thread. A descriptor whose link reads "socket:..." is a socket. The
// error_code form means a descriptor closed between listing and reading yields an empty path,
// which is simply not counted, instead of throwing.
ProcessCounts counts_of(pid_t pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    ProcessCounts counts;
    for (const auto& task : std::filesystem::directory_iterator(proc / "task")) counts.threads += task.exists();
    for (const auto& fd : std::filesystem::directory_iterator(proc / "fd")) {
        std::error_code error;
        counts.sockets += std::filesystem::read_symlink(fd.path(), error).string().starts_with("socket:");
    }
    return counts;
}

// Matching "etrics" catches both "Metrics" and "metrics".
bool mentions_metrics(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        if (line.find("etrics") != std::string::npos) return true;
    }
    return false;
}

// Without --metrics-bind the node runs as it always did; with it, exactly one
// listening socket, one thread and one line more.
TEST(MetricsOption, WithoutItThereIsNoMetricsPortLineOrThread) {
    NodeProcess without({.fixture_chain = "chain_5.json"});
    NodeProcess with(
        {.fixture_chain = "chain_5.json", .extra_arguments = {"--metrics-bind", loopback(free_tcp_port())}});
    ASSERT_TRUE(without.wait_until_listening() && with.wait_until_listening());
    ASSERT_TRUE(
        with.wait_for_line(Stream::out, "Metrics server listening on http://" + metrics_bind_of(with) + "/metrics"));
    ASSERT_TRUE(without.wait_for_line(Stream::out, "Running in sync-only mode"));
    ASSERT_TRUE(with.wait_for_line(Stream::out, "Running in sync-only mode"));

    EXPECT_FALSE(mentions_metrics(without.lines(Stream::out))) << without.text(Stream::out);
    EXPECT_FALSE(mentions_metrics(without.lines(Stream::err))) << without.text(Stream::err);
    EXPECT_EQ(with.lines(Stream::out).size(), without.lines(Stream::out).size() + 1) << with.text(Stream::out);

    // Threads start a moment after their lines; both counts settle at once.
    ProcessCounts plain;
    ProcessCounts metered;
    // Up to 100 tries 50 ms apart, about 5 s. The loop ends once both differences are exactly one;
    // otherwise the checks below report the last counts read.
    for (int attempt = 0; attempt < 100; ++attempt) {
        plain = counts_of(without.pid());
        metered = counts_of(with.pid());
        if (metered.threads == plain.threads + 1 && metered.sockets == plain.sockets + 1) break;
        std::this_thread::sleep_for(50ms);
    }
    // The plain node's only sockets are its two listeners, since nothing is connected to it.
    EXPECT_EQ(plain.sockets, 2u) << "the P2P and RPC listeners";
    EXPECT_EQ(metered.sockets, plain.sockets + 1);
    EXPECT_EQ(metered.threads, plain.threads + 1);
}

TEST(MetricsBindFailure, IsReportedAndTheNodeRunsOn) {
    // Port 0 lets the system choose a free port. The test holds that listener open, so the node's
    // bind to the same address must fail.
    auto taken = zlt_node::net::bind_listener("127.0.0.1:0");
    ASSERT_TRUE(taken.has_value()) << taken.error();
    const std::string address = loopback(zlt_node::net::local_port(*taken).value());

    NodeProcess node({.fixture_chain = "chain_5.json", .extra_arguments = {"--metrics-bind", address}});
    const auto line = node.wait_for_line(Stream::err, "failed to bind metrics address");
    ASSERT_TRUE(line.has_value()) << node.text(Stream::err);
    // Error 98 is EADDRINUSE on Linux. The line must give the address and the system's reason.
    EXPECT_EQ(*line, "failed to bind metrics address " + address + ": Address already in use (os error 98)");
    // The failed metrics bind does not stop the node; its RPC server still answers.
    ASSERT_TRUE(node.wait_until_listening());
    EXPECT_TRUE(http_exchange(node.rpc_port(), "GET /status HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
}

}  // namespace
}  // namespace zlt_test
