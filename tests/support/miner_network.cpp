/*
 * Builds and drives a full mesh of node processes, each ordered pair of nodes linked through its
 * own DelayRelay. The constructor allocates ports, copies the fixture chain into each node's
 * directory and records every relay in `relay_of_`, so that `partition` can cut single directed
 * links. `start` may be called again after `stop`: it moves the finished run's output into
 * `earlier_lines`, so `out_lines` covers every run. `tip`, `agree` and `highest` ask the nodes
 * over HTTP, and `median_block_delay` matches one node's "Mined block" lines against the other
 * nodes' import and switch lines.
 */
#include "support/miner_network.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <utility>

#include "support/tcp_client.hpp"

namespace zlt_test {

std::optional<std::string> body_of(const std::string& response) {
    // The body starts after the first blank line, e.g. "HTTP/1.1 200 OK\r\nX: y\r\n\r\n{...}"
    // gives "{...}".
    const std::size_t blank = response.find("\r\n\r\n");
    if (blank == std::string::npos || !response.starts_with("HTTP/1.1 200")) return std::nullopt;
    return response.substr(blank + 4);
}

// Only the first occurrence of `key` is used; no digits right after it, or a number too large for
// 64 bits, gives nothing.
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view key) {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    const char* begin = text.data() + at + key.size();
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
    if (error != std::errc() || end == begin) return std::nullopt;
    return value;
}

namespace {

struct MinedBlock {
    std::chrono::steady_clock::time_point when;
    std::uint64_t height;
};

std::vector<MinedBlock> mined_blocks(const std::vector<TimedLine>& lines) {
    std::vector<MinedBlock> mined;
    for (const TimedLine& line : lines) {
        // Requiring the prefix at the start keeps a line that merely quotes this text from
        // counting as a mined block.
        if (!line.text.starts_with("Mined block #")) continue;
        if (const auto height = number_after(line.text, "Mined block #")) mined.push_back({line.arrived, *height});
    }
    return mined;
}

// When a node first held a block at `height` through a peer, after `since`.
std::optional<std::chrono::steady_clock::time_point> taken_at(const std::vector<TimedLine>& lines, std::uint64_t height,
                                                              std::chrono::steady_clock::time_point since) {
    // The trailing " from " keeps height 1 from matching "#12 from".
    const std::string imported = "P2P: imported block #" + std::to_string(height) + " from ";
    for (const TimedLine& line : lines) {
        // Lines older than the mining moment are skipped, so an earlier import at the same height
        // does not count.
        if (line.arrived < since) continue;
        if (line.text.starts_with(imported)) return line.arrived;
        if (line.text.starts_with("P2P: switched to the chain of ")) {
            const auto new_height = number_after(line.text, "new height ");
            // A switch counts for any height at or below the new height.
            if (new_height && *new_height >= height) return line.arrived;
        }
    }
    return std::nullopt;
}

}  // namespace

MinerNetwork::MinerNetwork(MinerNetworkOptions options) : options_(std::move(options)) {
    for (std::size_t index = 0; index < options_.nodes; ++index) {
        auto node = std::make_unique<Node>();
        node->p2p_port = free_tcp_port();
        node->rpc_port = free_tcp_port();
        std::filesystem::copy_file(fixture_path(options_.fixture_chain), node->dir / "chain.json");
        nodes_.push_back(std::move(node));
    }
    // An n-by-n table of nulls; the diagonal stays null.
    relay_of_.assign(nodes_.size(), std::vector<DelayRelay*>(nodes_.size(), nullptr));
    for (std::size_t from = 0; from < nodes_.size(); ++from) {
        for (std::size_t to = 0; to < nodes_.size(); ++to) {
            if (from == to) continue;
            // Node `from` reaches node `to` only through this relay, and it lists the relay's
            // address as its peer, never `to` directly.
            auto relay = std::make_unique<DelayRelay>(loopback(nodes_[to]->p2p_port), options_.delay_each_way);
            relay_of_[from][to] = relay.get();
            nodes_[from]->peers.push_back(relay->address());
            nodes_[from]->relays.push_back(std::move(relay));
        }
    }
}

// Every process is ended before any relay is destroyed, so no node is still running while another
// node's relays go away.
MinerNetwork::~MinerNetwork() {
    // Nodes go before their relays.
    for (auto& node : nodes_) node->process.reset();
}

void MinerNetwork::start(bool mining) {
    for (auto& node : nodes_) {
        // On a restart, the previous run's output is saved before the process is replaced.
        if (node->process) {
            const auto lines = node->process->timed_lines(Stream::out);
            node->earlier_lines.insert(node->earlier_lines.end(), lines.begin(), lines.end());
        }
        // Each run reuses the same directory, ports and peer list, so a restarted node keeps its
        // chain and the other nodes' relays still reach it.
        node->process = std::make_unique<NodeProcess>(NodeOptions{.data_dir = node->dir.path(),
                                                                  .mining = mining,
                                                                  .peers = node->peers,
                                                                  .p2p_bind = loopback(node->p2p_port),
                                                                  .rpc_bind = loopback(node->rpc_port),
                                                                  .extra_arguments = options_.node_arguments});
    }
    // Every node is launched before any is waited on, so they all start together; a failure prints
    // that node's standard error.
    for (auto& node : nodes_) EXPECT_TRUE(node->process->wait_until_listening(60s)) << node->process->text(Stream::err);
}

void MinerNetwork::stop() {
    for (auto& node : nodes_) {
        // SIGTERM goes to every node before any is waited on, so the shutdowns overlap; a node
        // that was never started is skipped.
        if (node->process) ::kill(node->process->pid(), SIGTERM);
    }
    for (auto& node : nodes_) {
        if (node->process) {
            EXPECT_EQ(node->process->wait_exit(60s), 0);
        }
    }
}

void MinerNetwork::partition(const std::set<std::size_t>& side) {
    for (std::size_t from = 0; from < nodes_.size(); ++from) {
        for (std::size_t to = 0; to < nodes_.size(); ++to) {
            // Both directions of each crossing pair are cut. E.g. four nodes with side {0,1} cut
            // eight relays, and the links 0–1 and 2–3 stay up.
            if (from != to && side.contains(from) != side.contains(to)) relay_of_[from][to]->cut();
        }
    }
}

void MinerNetwork::heal() {
    for (auto& node : nodes_) {
        // Every relay is restored, including those that were never cut.
        for (auto& relay : node->relays) relay->restore();
    }
}

std::optional<TipAnswer> MinerNetwork::tip(std::size_t node) const {
    const unsigned port = nodes_.at(node)->rpc_port;
    const auto status = body_of(http_exchange(port, "GET /status HTTP/1.1\r\n\r\n"));
    const auto latest = body_of(http_exchange(port, "GET /block/latest HTTP/1.1\r\n\r\n"));
    // Both requests must get a 200, or the node counts as not answering.
    if (!status || !latest) return std::nullopt;
    const auto height = number_after(*status, "\"height\":");
    if (!height) return std::nullopt;
    return TipAnswer{*height, *latest};
}

bool MinerNetwork::agree() const {
    const auto first = tip(0);
    if (!first) return false;
    for (std::size_t node = 1; node < nodes_.size(); ++node) {
        // Each node is compared with node 0, on the block text as well as the height; one node
        // that does not answer makes this false.
        if (tip(node) != first) return false;
    }
    return true;
}

std::uint64_t MinerNetwork::highest() const {
    std::uint64_t highest = 0;
    for (std::size_t node = 0; node < nodes_.size(); ++node) {
        if (const auto answer = tip(node)) highest = std::max(highest, answer->height);
    }
    return highest;
}

std::vector<TimedLine> MinerNetwork::out_lines(std::size_t node) const {
    const Node& chosen = *nodes_.at(node);
    // Earlier runs come first, then the current one, so the lines stay in time order.
    std::vector<TimedLine> lines = chosen.earlier_lines;
    if (chosen.process) {
        const auto current = chosen.process->timed_lines(Stream::out);
        lines.insert(lines.end(), current.begin(), current.end());
    }
    return lines;
}

pid_t MinerNetwork::pid(std::size_t node) const {
    const Node& chosen = *nodes_.at(node);
    return chosen.process ? chosen.process->pid() : 0;
}

std::size_t MinerNetwork::connections_made() const {
    std::size_t made = 0;
    for (const auto& node : nodes_) {
        for (const auto& relay : node->relays) made += relay ? relay->connections_accepted() : 0;
    }
    return made;
}

std::string MinerNetwork::err_text(std::size_t node) const {
    const Node& chosen = *nodes_.at(node);
    return chosen.process ? chosen.process->text(Stream::err) : std::string();
}

std::optional<double> median_block_delay(const MinerNetwork& network, std::chrono::steady_clock::time_point from,
                                         std::chrono::steady_clock::time_point to) {
    std::vector<std::vector<TimedLine>> lines;
    for (std::size_t node = 0; node < network.size(); ++node) lines.push_back(network.out_lines(node));
    std::vector<double> delays;
    for (std::size_t miner = 0; miner < lines.size(); ++miner) {
        for (const MinedBlock& block : mined_blocks(lines[miner])) {
            if (block.when < from || block.when > to) continue;
            for (std::size_t other = 0; other < lines.size(); ++other) {
                if (other == miner) continue;
                if (const auto taken = taken_at(lines[other], block.height, block.when)) {
                    // Each pair of a block and another node adds one delay: four nodes give up to
                    // three delays per block.
                    delays.push_back(std::chrono::duration<double>(*taken - block.when).count());
                }
            }
        }
    }
    if (delays.empty()) return std::nullopt;
    // With an even count this picks the upper middle value, e.g. {0.1, 0.3, 0.2, 0.5} gives 0.3.
    std::nth_element(delays.begin(), delays.begin() + static_cast<std::ptrdiff_t>(delays.size() / 2), delays.end());
    return delays[delays.size() / 2];
}

}  // namespace zlt_test
