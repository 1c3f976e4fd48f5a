#pragma once
// A network of real zeltad nodes on loopback, for tests and benchmarks of
// many miners. Every node has every other as a peer, each link through a
// DelayRelay of its own, so the network can be cut in two (a partition) and
// healed. Every node starts from the same chain file. Nodes keep their data
// directories and ports across restarts, and the lines of every run.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"
#include "support/delay_relay.hpp"
#include "support/node_process.hpp"
#include "support/test_support.hpp"

namespace zlt_test {

struct MinerNetworkOptions {
    std::size_t nodes = 4;
    /// Options every node gets, after its data directory, binds and peers.
    std::vector<std::string> node_arguments{};
    std::chrono::milliseconds delay_each_way{5};
    /// The committed fixture chain every node starts from.
    std::string fixture_chain = "chain_5.json";
};

/// What a node answers over RPC about its tip.
struct TipAnswer {
    std::uint64_t height = 0;
    std::string block;  // the tip as compact JSON

    bool operator==(const TipAnswer&) const = default;
};

class MinerNetwork {
public:
    explicit MinerNetwork(MinerNetworkOptions options);
    ~MinerNetwork();
    MinerNetwork(const MinerNetwork&) = delete;
    MinerNetwork& operator=(const MinerNetwork&) = delete;

    std::size_t size() const { return nodes_.size(); }

    /// Starts every node, mining or sync-only, and waits until each listens.
    void start(bool mining);
    /// Stops every node with SIGTERM and waits for it.
    void stop();

    /// Cuts every link between a node in `side` and a node outside it.
    void partition(const std::set<std::size_t>& side);
    /// Restores every link.
    void heal();

    /// The node's tip, asked over RPC; nothing when it does not answer.
    std::optional<TipAnswer> tip(std::size_t node) const;
    /// True when every node answers with one and the same tip.
    bool agree() const;
    /// The highest tip any node answers with now (0 when none answers).
    std::uint64_t highest() const;

    /// Every line the node printed on standard output, in every run so far.
    std::vector<TimedLine> out_lines(std::size_t node) const;
    /// What the node printed on standard error in its current run.
    std::string err_text(std::size_t node) const;

    /// The process of the node's current run (0 when it is not running).
    pid_t pid(std::size_t node) const;
    /// Connections the nodes made to each other so far, through every relay.
    std::size_t connections_made() const;

private:
    struct Node {
        TempDir dir;
        unsigned p2p_port = 0;
        unsigned rpc_port = 0;
        std::vector<std::unique_ptr<DelayRelay>> relays;  // to each other node, in node order
        std::vector<std::string> peers;                   // the relays' addresses
        std::unique_ptr<NodeProcess> process;
        std::vector<TimedLine> earlier_lines;  // of the runs before the current one
    };

    MinerNetworkOptions options_;
    std::vector<std::unique_ptr<Node>> nodes_;
    // relay_of_[i][j]: the relay node i reaches node j through (null for i == j).
    std::vector<std::vector<DelayRelay*>> relay_of_;
};

/// The body of an HTTP response that is a 200; nothing for any other.
std::optional<std::string> body_of(const std::string& response);
/// The decimal number right after `key` in `text` ("height":12 and the like).
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view key);

/// The median delay, in seconds, from each "Mined block" line of a node to
/// the line of every other node that took the block (imported it, or switched
/// to a chain that holds its height), for the blocks mined between `from` and
/// `to`; blocks that never reached a node are left out.
std::optional<double> median_block_delay(const MinerNetwork& network, std::chrono::steady_clock::time_point from,
                                         std::chrono::steady_clock::time_point to);

}  // namespace zlt_test
