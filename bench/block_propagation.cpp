// How fast one block crosses one link, without mining: a source node follows
// a scripted peer whose chain grows when told (fixture blocks with stored
// nonces), and a follower behind a relay (5 ms each way) syncs from the
// source. For each block, the delay from the source's import line to the
// follower's, with --announce (at the default interval of 15 s) next to
// --sync-interval 1, in one run. Blocks come about 1.3 s apart, so they fall
// at every point of a one-second poll.
//
//   build/bench/block_propagation [--blocks N] (default 20)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/delay_relay.hpp"
#include "support/growing_peer.hpp"
#include "support/node_process.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zlt_test::NodeProcess;
using zlt_test::Stream;

std::optional<Clock::time_point> line_time(const NodeProcess& node, const std::string& start) {
    for (const auto& line : node.timed_lines(Stream::out)) {
        if (line.text.starts_with(start)) return line.arrived;
    }
    return std::nullopt;
}

std::string imported(std::uint64_t height) { return "P2P: imported block #" + std::to_string(height) + " from"; }

// The median delay in milliseconds over `blocks` blocks; nothing when a block
// did not arrive within a minute.
std::optional<double> median_delay(const std::vector<std::string>& options, int blocks) {
    zlt_test::GrowingPeer growing(5);
    std::vector<std::string> source_options = {"--sync-interval", "1"};
    if (std::find(options.begin(), options.end(), "--announce") != options.end()) {
        source_options.push_back("--announce");
    }
    NodeProcess source(
        {.fixture_chain = "chain_5.json", .peers = {growing.address()}, .extra_arguments = source_options});
    if (!source.wait_until_listening(60s)) return std::nullopt;
    zlt_test::DelayRelay relay(source.p2p_address(), 5ms);
    NodeProcess follower({.peers = {relay.address()}, .extra_arguments = options});
    if (!follower.wait_for_line(Stream::out, imported(5), 60s)) return std::nullopt;

    std::vector<double> delays;
    for (std::uint64_t height = 6; height < 6 + static_cast<std::uint64_t>(blocks); ++height) {
        growing.grow_to(height);
        if (!follower.wait_for_line(Stream::out, imported(height), 60s)) return std::nullopt;
        const auto from = line_time(source, imported(height));
        const auto to = line_time(follower, imported(height));
        if (from && to) delays.push_back(std::chrono::duration<double, std::milli>(*to - *from).count());
        std::this_thread::sleep_for(1300ms);
    }
    if (delays.empty()) return std::nullopt;
    std::nth_element(delays.begin(), delays.begin() + delays.size() / 2, delays.end());
    return delays[delays.size() / 2];
}

void print(std::string_view name, std::optional<double> delay) {
    if (delay) {
        std::printf("%s: median delay %.0f ms\n", name.data(), *delay);
    } else {
        std::printf("%s: a block did not arrive within a minute\n", name.data());
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int blocks = 20;
    for (int at = 1; at + 1 < argc; at += 2) {
        if (std::string_view(argv[at]) == "--blocks") blocks = std::stoi(argv[at + 1]);
    }
    std::printf(
        "one block over one link of 5 ms each way, %d blocks, from the source's import line to the "
        "follower's\n",
        blocks);
    print("--announce", median_delay({"--announce"}, blocks));
    print("--sync-interval 1", median_delay({"--sync-interval", "1"}, blocks));
    return 0;
}
