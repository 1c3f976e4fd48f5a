// Four miners with fork choice (--reorg-depth 100 --sync-interval 1), each a
// peer of the other three through a relay, for three minutes, cut into two
// halves for the middle minute. Every fork a tie or the partition made is
// settled by switching to the longer chain: once the miners agree, they are
// restarted sync-only and hold one and the same chain, at least as long as
// the longest any of them held.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>
#include <string>
#include <string_view>
#include <thread>

#include "support/miner_network.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zlt_test::MinerNetwork;

// Runs `look` about once a second for `how_long`.
void for_a_while(std::chrono::seconds how_long, const std::function<void()>& look) {
    const auto until = Clock::now() + how_long;
    while (Clock::now() < until) {
        look();
        std::this_thread::sleep_for(1s);
    }
}

// Waits (at most `limit`) until every node answers with the same tip.
std::optional<Clock::duration> time_to_agree(const MinerNetwork& network, std::chrono::seconds limit) {
    const auto started = Clock::now();
    while (Clock::now() - started < limit) {
        if (network.agree()) return Clock::now() - started;
        std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
}

// The error lines other than a connection to a peer that went wrong: the
// nodes are stopped one after another, so a peer's connection may be reset.
std::string unexpected_errors(const std::string& err_text) {
    std::string unexpected;
    std::size_t begin = 0;
    while (begin < err_text.size()) {
        const std::size_t end = std::min(err_text.find('\n', begin), err_text.size());
        const std::string_view line(err_text.data() + begin, end - begin);
        if (!line.starts_with("P2P outbound error to ")) unexpected.append(line).push_back('\n');
        begin = end + 1;
    }
    return unexpected;
}

int count_lines(const MinerNetwork& network, std::string_view prefix) {
    int count = 0;
    for (std::size_t node = 0; node < network.size(); ++node) {
        for (const auto& line : network.out_lines(node)) count += line.text.starts_with(prefix) ? 1 : 0;
    }
    return count;
}

TEST(MinerNetwork, MinersWithForkChoiceAgreeAfterAPartition) {
    MinerNetwork network(
        {.nodes = 4, .node_arguments = {"--reorg-depth", "100", "--sync-interval", "1", "--mining-threads", "1"}});
    network.start(true);
    std::uint64_t longest = 0;
    const auto watch = [&] { longest = std::max(longest, network.highest()); };

    for_a_while(60s, watch);
    network.partition({0, 1});
    for_a_while(60s, watch);
    network.heal();
    const auto healed = Clock::now();
    const auto agreed_after_heal = time_to_agree(network, 60s);
    for_a_while(std::chrono::duration_cast<std::chrono::seconds>(60s - (Clock::now() - healed)), watch);

    // Miners agree between blocks; stop them at such a moment.
    ASSERT_TRUE(time_to_agree(network, 120s).has_value()) << "the miners never agreed";
    watch();
    network.stop();
    network.start(false);
    const auto agreed = time_to_agree(network, 10s);
    ASSERT_TRUE(agreed.has_value()) << "the restarted nodes do not hold one chain";
    EXPECT_GE(network.tip(0)->height, longest);
    for (std::size_t node = 0; node < network.size(); ++node) {
        EXPECT_EQ(unexpected_errors(network.err_text(node)), "") << node;
    }

    std::printf("blocks mined %d, switches %d, agreement %.1f s after the heal, final height %llu\n",
                count_lines(network, "Mined block #"), count_lines(network, "P2P: switched to the chain of "),
                agreed_after_heal ? std::chrono::duration<double>(*agreed_after_heal).count() : -1.0,
                static_cast<unsigned long long>(network.tip(0)->height));
}

}  // namespace
