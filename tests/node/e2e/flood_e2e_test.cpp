// A flood of connections that never complete a request, to both ports of a
// mining node held to 1,024 descriptors: real peers and clients are still
// answered, and the node's saves go on succeeding.

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/chain_reading.hpp"
#include "support/fixtures.hpp"
#include "support/node_process.hpp"
#include "support/tcp_client.hpp"
#include "support/test_support.hpp"

namespace zlt_test {
namespace {

constexpr int kConnectionsOfEachKind = 1024;
// A block's search may take minutes on a busy machine.
constexpr auto kBlockWait = 300s;

// Opens `count` connections to `port`, paced so the listen queue never overflows.
void connect_many(unsigned port, int count, std::vector<std::unique_ptr<TcpClient>>& into) {
    for (int i = 0; i < count; ++i) {
        into.push_back(std::make_unique<TcpClient>(port));
        if (i % 32 == 31) std::this_thread::sleep_for(10ms);
    }
}

// Sends one byte a second on each connection until stopped; a connection the
// node has closed is simply passed over.
class Dripper {
public:
    explicit Dripper(std::vector<std::unique_ptr<TcpClient>>& clients)
        : thread_([this, &clients] {
              while (!stop_) {
                  for (auto& client : clients) (void)client->try_send("x");
                  for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(100ms);
              }
          }) {}
    ~Dripper() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ConnectionFlood, IdleAndDrippingConnectionsShutNoOneOutAndSavesGoOn) {
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    // The flood itself needs some 4,100 descriptors in this process.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 8192) GTEST_SKIP() << "this process may not open enough descriptors for the flood";
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

    NodeProcess node(
        {.fixture_chain = "chain_5.json", .mining = true, .launcher = {"/usr/bin/prlimit", "--nofile=1024", "--"}});
    ASSERT_TRUE(node.wait_until_listening()) << node.text(Stream::err);
    const unsigned p2p_port = node.p2p_port();
    const unsigned rpc_port = node.rpc_port();
    const std::filesystem::path& dir = node.data_dir();

    std::vector<std::unique_ptr<TcpClient>> idle;
    std::vector<std::unique_ptr<TcpClient>> dripping;
    for (const unsigned port : {p2p_port, rpc_port}) {
        connect_many(port, kConnectionsOfEachKind, idle);
        connect_many(port, kConnectionsOfEachKind, dripping);
    }
    const Dripper dripper(dripping);

    // The first block whose search ends while the flood lasts.
    std::size_t mined_before = 0;
    for (const auto& line : node.lines(Stream::out)) mined_before += line.starts_with("Mined block #");
    const std::uint64_t height = 6 + mined_before;

    // Real requests are answered at once, those that read the chain too: the
    // nonce search holds no lock that a reader needs.
    EXPECT_TRUE(http_exchange(rpc_port, "GET /nowhere HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404 Not Found"));
    const std::string answer = http_exchange(rpc_port, "GET /status HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer << node.text(Stream::err);
    TcpClient peer(p2p_port);
    peer.send("STATUS?\n");
    const auto status = peer.read_line();
    ASSERT_TRUE(status.has_value() && status->starts_with("STATUS height=")) << node.text(Stream::err);

    // That block is saved like any other.
    const auto mined = node.wait_for_line(Stream::out, "Mined block #" + std::to_string(height) + " ", kBlockWait);
    ASSERT_TRUE(mined.has_value()) << node.text(Stream::err);
    // The line comes before the save; the save is done once the file has the block.
    bool saved = false;
    for (int attempt = 0; attempt < 200 && !saved; ++attempt) {
        const auto loaded = zlt_node::load_chain((dir / "chain.json").string());
        saved = loaded && loaded->tip_height() >= height;
        if (!saved) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(saved);
    // One line for each server's episode at its limit, nothing per connection.
    EXPECT_EQ(
        node.lines(Stream::err),
        (std::vector<std::string>{
            "P2P: serving 448 connections; closing the one that waited longest for each new one",
            "RPC accept error: 448 connections already open; closing the one that waited longest for each new one"}))
        << node.text(Stream::err);

    TcpClient late_peer(p2p_port);
    late_peer.send("STATUS?\n");
    EXPECT_TRUE(late_peer.read_line().value_or("").starts_with("STATUS height="));
    EXPECT_TRUE(http_exchange(rpc_port, "GET /status HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
}

}  // namespace
}  // namespace zlt_test
