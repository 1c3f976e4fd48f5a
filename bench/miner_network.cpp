// Four miners on loopback, each a peer of the other three through a relay of
// its own (5 ms each way), mining on one thread each from the same chain.
//
//  1. With --reorg-depth 100 --sync-interval 1, for three minutes, cut into
//     two halves for the middle one: blocks mined, blocks replaced by
//     switches, time to agreement after the heal, the median delay from a
//     "Mined block" line to the block's arrival on every other node (outside
//     the partition), and whether the nodes restarted sync-only agree.
//  2. The same without the options: the split that nothing ever mends.
//  3. --reorg-depth 100 at the default interval (15 s), three minutes, no
//     partition: the median delay again.
//
//
// With --announce, instead:
//  4. --announce --reorg-depth 100 next to --reorg-depth 100 --sync-interval 1,
//     no partition: the median delay, and switches per 100 blocks mined.
//  5. An idle network (sync-only, no mining) for --idle-seconds (60) with
//     --announce, at the default interval of 15 s and at 1 s: the
//     processor time of the four nodes and the connections they made.
//
//   build/bench/miner_network [--minutes M] (the length of each run, default 3)
//   build/bench/miner_network --announce [--minutes M] [--idle-seconds S] [--idle-only]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/miner_network.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zlt_test::MinerNetwork;

struct RunFigures {
    int mined = 0;
    int switches = 0;
    std::uint64_t replaced = 0;
    std::optional<double> agreement_after_heal;
    std::optional<double> median_delay;             // without a partition: the whole run
    std::optional<double> median_delay_after_heal;  // with one: the delay above is before the cut
    bool restarted_agree = false;
    std::uint64_t longest = 0;
    std::vector<std::uint64_t> final_heights;
};

void sleep_watching(MinerNetwork& network, Clock::duration how_long, std::uint64_t& longest) {
    const auto until = Clock::now() + how_long;
    while (Clock::now() < until) {
        longest = std::max(longest, network.highest());
        std::this_thread::sleep_for(1s);
    }
}

std::optional<double> seconds_to_agree(const MinerNetwork& network, Clock::duration limit) {
    const auto started = Clock::now();
    while (Clock::now() - started < limit) {
        if (network.agree()) return std::chrono::duration<double>(Clock::now() - started).count();
        std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
}

void count_lines(const MinerNetwork& network, RunFigures& figures) {
    constexpr std::string_view kReplaced = " blocks replaced";
    for (std::size_t node = 0; node < network.size(); ++node) {
        for (const auto& line : network.out_lines(node)) {
            if (line.text.starts_with("Mined block #")) ++figures.mined;
            if (!line.text.starts_with("P2P: switched to the chain of ")) continue;
            ++figures.switches;
            const std::size_t end = line.text.find(kReplaced);
            const std::size_t start = line.text.rfind(' ', end - 1) + 1;
            figures.replaced += std::stoull(line.text.substr(start, end - start));
        }
    }
}

RunFigures run(const std::vector<std::string>& options, Clock::duration length, bool partition) {
    MinerNetwork network({.nodes = 4, .node_arguments = options});
    RunFigures figures;
    network.start(true);
    const auto began = Clock::now();
    const auto third = length / 3;
    sleep_watching(network, third, figures.longest);
    const auto cut_at = Clock::now();
    if (partition) network.partition({0, 1});
    sleep_watching(network, third, figures.longest);
    if (partition) network.heal();
    const auto healed_at = Clock::now();
    if (partition) figures.agreement_after_heal = seconds_to_agree(network, third);
    sleep_watching(network, length - (Clock::now() - began), figures.longest);
    const auto ended = Clock::now();

    // Delays are measured outside the partition: before the cut, and from
    // 10 s after the heal on.
    figures.median_delay = zlt_test::median_block_delay(network, began, partition ? cut_at : ended);
    if (partition) figures.median_delay_after_heal = zlt_test::median_block_delay(network, healed_at + 10s, ended);
    (void)seconds_to_agree(network, 60s);  // stop between blocks when the miners can agree
    network.stop();
    network.start(false);
    figures.restarted_agree = seconds_to_agree(network, 10s).has_value();
    for (std::size_t node = 0; node < network.size(); ++node) {
        const auto tip = network.tip(node);
        figures.final_heights.push_back(tip ? tip->height : 0);
    }
    count_lines(network, figures);
    network.stop();
    return figures;
}

void print(std::string_view name, const RunFigures& figures) {
    std::printf("%s\n  blocks mined %d, switches %d replacing %llu blocks, longest chain seen %llu\n", name.data(),
                figures.mined, figures.switches, static_cast<unsigned long long>(figures.replaced),
                static_cast<unsigned long long>(figures.longest));
    if (figures.agreement_after_heal) {
        std::printf("  agreement %.1f s after the heal\n", *figures.agreement_after_heal);
    } else {
        std::printf("  no agreement within a third of the run after the heal (or no partition)\n");
    }
    if (figures.median_delay) {
        std::printf("  median delay from a mined line to the other nodes: %.2f s%s\n", *figures.median_delay,
                    figures.median_delay_after_heal ? " (before the cut)" : "");
    }
    if (figures.median_delay_after_heal) {
        std::printf("  the same after the heal: %.2f s\n", *figures.median_delay_after_heal);
    }
    std::printf("  restarted sync-only: %s; heights", figures.restarted_agree ? "one chain" : "SPLIT");
    for (const auto height : figures.final_heights) std::printf(" %llu", static_cast<unsigned long long>(height));
    std::printf("\n");
    std::fflush(stdout);
}

void print_switch_rate(std::string_view name, const RunFigures& figures) {
    const double per_hundred = figures.mined > 0 ? 100.0 * figures.switches / figures.mined : 0.0;
    std::printf("%s\n  blocks mined %d, switches %d: %.1f per 100 blocks mined; median delay %s\n", name.data(),
                figures.mined, figures.switches, per_hundred,
                figures.median_delay ? (std::to_string(static_cast<int>(*figures.median_delay * 1000)) + " ms").c_str()
                                     : "none");
    std::fflush(stdout);
}

// User and system processor time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command, which is in parentheses and may hold blanks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14 || number == 15) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct IdleFigures {
    double cpu_seconds = 0;
    std::size_t connections = 0;
};

// Four sync-only nodes that agree from the start: what they cost in `length`,
// once RandomX is set up and the first attempts are over.
IdleFigures idle(const std::vector<std::string>& options, Clock::duration length) {
    MinerNetwork network({.nodes = 4, .node_arguments = options});
    network.start(false);
    // On a loaded machine RandomX takes a while to set up, and the first
    // attempts and requests come after it: they are no cost of being idle.
    std::this_thread::sleep_for(30s);
    IdleFigures before;
    for (std::size_t node = 0; node < network.size(); ++node) before.cpu_seconds += cpu_seconds(network.pid(node));
    before.connections = network.connections_made();
    std::this_thread::sleep_for(length);
    IdleFigures figures;
    for (std::size_t node = 0; node < network.size(); ++node) figures.cpu_seconds += cpu_seconds(network.pid(node));
    figures.cpu_seconds -= before.cpu_seconds;
    figures.connections = network.connections_made() - before.connections;
    network.stop();
    return figures;
}

void print_idle(std::string_view name, const IdleFigures& figures, Clock::duration length) {
    std::printf("idle, %s, %lld s: processor time %.2f s for the four nodes, %zu connections made\n", name.data(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(length).count()),
                figures.cpu_seconds, figures.connections);
    std::fflush(stdout);
}

int compare_announcements(Clock::duration length, Clock::duration idle_length, bool idle_only) {
    if (!idle_only) {
        print_switch_rate("with --announce --reorg-depth 100, no partition",
                          run({"--announce", "--reorg-depth", "100", "--mining-threads", "1"}, length, false));
        print_switch_rate(
            "with --reorg-depth 100 --sync-interval 1, no partition",
            run({"--reorg-depth", "100", "--sync-interval", "1", "--mining-threads", "1"}, length, false));
    }
    print_idle("--announce", idle({"--announce"}, idle_length), idle_length);
    print_idle("--sync-interval 15", idle({"--sync-interval", "15"}, idle_length), idle_length);
    print_idle("--sync-interval 1", idle({"--sync-interval", "1"}, idle_length), idle_length);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int minutes = 3;
    int idle_seconds = 60;
    bool announce = false;
    bool idle_only = false;
    for (int at = 1; at < argc; ++at) {
        const std::string_view argument(argv[at]);
        if (argument == "--announce") announce = true;
        if (argument == "--idle-only") idle_only = true;
        if (at + 1 >= argc) continue;
        if (argument == "--minutes") minutes = std::stoi(argv[at + 1]);
        if (argument == "--idle-seconds") idle_seconds = std::stoi(argv[at + 1]);
    }
    const Clock::duration length = std::chrono::minutes(minutes);
    if (announce) return compare_announcements(length, std::chrono::seconds(idle_seconds), idle_only);
    print("with --reorg-depth 100 --sync-interval 1, partitioned for the middle third",
          run({"--reorg-depth", "100", "--sync-interval", "1", "--mining-threads", "1"}, length, true));
    print("without the options, partitioned for the middle third", run({"--mining-threads", "1"}, length, true));
    print("with --reorg-depth 100 at the default sync interval, no partition",
          run({"--reorg-depth", "100", "--mining-threads", "1"}, length, false));
    return 0;
}
