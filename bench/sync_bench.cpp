// Catching up over the network, next to its floor. The machine may be
// shared, so the three figures whose ratios are the targets are measured in
// turn within each iteration (floor, loopback, slow link), not one after the
// other's whole run:
//  - floor: what a syncing node cannot avoid for blocks 2 to 200 of the
//    fixture chain, measured in this process: one pow_hash each, on every
//    CPU (one thread and one machine per CPU, as many as a node verifies on
//    by default);
//  - loopback: two zeltad processes on loopback. Node A serves the 200-block
//    fixture chain; node B starts fresh with --peer A and pulls every block.
//    Timed from B's "imported block #1" line to its "imported block #200"
//    line, so the one-off RandomX cache build of B is left out;
//  - slow link: the same with B's peer address a relay that delays every
//    byte 50 ms each way (tests/support/delay_relay.hpp).
// SavesAlone shows the save of the growing chain after each of those blocks,
// which B does on its sync thread while the hashing goes on.
//
// The program ends with the ratios (loopback / floor, slow link /
// loopback). Files go under $TMPDIR (or /tmp).
//   build/bench/sync_bench

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/verification_floor.hpp"
#include "storage/chain_file.hpp"
#include "support/delay_relay.hpp"
#include "support/node_process.hpp"
#include "support/test_support.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/pow.hpp"

namespace {

using namespace std::chrono_literals;
using zlt_bench::every_cpu;
using zlt_bench::fixture_chain;
using zlt_bench::Seconds;
using zlt_bench::verification_floor;
using zlt_core::Chain;

constexpr std::uint64_t kFirstTimedHeight = 2;  // block 1 carries the RandomX start-up

std::uint64_t timed_blocks() { return fixture_chain().tip_height() - kFirstTimedHeight + 1; }

double g_floor_blocks_per_second = 0;
double g_loopback_blocks_per_second = 0;
double g_slow_link_blocks_per_second = 0;

constexpr std::chrono::milliseconds kSlowLinkDelay{50};

// A fresh node syncing the fixture chain from a serving node, through a
// relay when `link_delay` is not zero: blocks 2..200, or an error.
std::expected<Seconds, std::string> real_sync(std::chrono::milliseconds link_delay) {
    const std::string last_line = "P2P: imported block #" + std::to_string(fixture_chain().tip_height()) + " ";
    const std::string first_line = "P2P: imported block #" + std::to_string(kFirstTimedHeight - 1) + " ";
    zlt_test::NodeProcess serving({.fixture_chain = "chain_200.json"});
    if (!serving.wait_until_listening()) return std::unexpected("the serving node does not listen");
    std::optional<zlt_test::DelayRelay> relay;
    if (link_delay.count() > 0) relay.emplace(serving.p2p_address(), link_delay);
    zlt_test::NodeProcess fresh({.peers = {relay ? relay->address() : serving.p2p_address()}});

    if (!fresh.wait_for_line(zlt_test::Stream::out, first_line, 60s)) {
        return std::unexpected("the fresh node imported nothing");
    }
    const auto start = std::chrono::steady_clock::now();
    if (!fresh.wait_for_line(zlt_test::Stream::out, last_line, 600s)) {
        return std::unexpected("the fresh node did not catch up");
    }
    const Seconds elapsed = std::chrono::steady_clock::now() - start;
    if (zlt_test::read_file(fresh.data_dir() / "chain.json") != zlt_core::to_json_pretty(fixture_chain())) {
        return std::unexpected("the synced chain file differs from the served chain");
    }
    return elapsed;
}

// Each iteration: the floor, the sync on loopback, the sync over the slow
// link. The iteration's time is the loopback sync's.
void SyncNextToItsFloor(benchmark::State& state) {
    std::vector<zlt_core::RandomXMachine> machines;
    for (unsigned index = 0; index < every_cpu(); ++index) machines.push_back(zlt_core::make_pow_machine());

    Seconds floor{}, loopback{}, slow_link{};
    for (auto _ : state) {
        floor += verification_floor(machines, kFirstTimedHeight);
        const auto direct = real_sync(0ms);
        const auto delayed = direct ? real_sync(kSlowLinkDelay) : direct;
        if (!delayed) {
            state.SkipWithError(delayed.error().c_str());
            return;
        }
        loopback += *direct;
        slow_link += *delayed;
        state.SetIterationTime(direct->count());
    }
    const auto rate = [&](Seconds total) {
        return static_cast<double>(timed_blocks() * state.iterations()) / total.count();
    };
    g_floor_blocks_per_second = rate(floor);
    g_loopback_blocks_per_second = rate(loopback);
    g_slow_link_blocks_per_second = rate(slow_link);
    state.counters["threads"] = every_cpu();
    state.counters["floor_blocks_per_second"] = g_floor_blocks_per_second;
    state.counters["loopback_blocks_per_second"] = g_loopback_blocks_per_second;
    state.counters["slow_link_blocks_per_second"] = g_slow_link_blocks_per_second;
}

// Blocks 2..200 appended one by one to a growing chain, saved after each.
void SavesAlone(benchmark::State& state) {
    const Chain& source = fixture_chain();
    zlt_test::TempDir dir;
    const std::string path = (dir / "chain.json").string();
    std::chrono::duration<double> total{};
    for (auto _ : state) {
        Chain growing;
        growing.blocks.assign(source.blocks.begin(), source.blocks.begin() + kFirstTimedHeight);
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t height = kFirstTimedHeight; height < source.blocks.size(); ++height) {
            growing.blocks.push_back(source.blocks[height]);
            if (auto saved = zlt_node::save_chain(path, growing); !saved) {
                state.SkipWithError(saved.error().c_str());
                return;
            }
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        total += elapsed;
    }
    state.counters["blocks_per_second"] = static_cast<double>(timed_blocks() * state.iterations()) / total.count();
}

BENCHMARK(SavesAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SyncNextToItsFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto first = static_cast<unsigned long long>(kFirstTimedHeight);
    const auto last = static_cast<unsigned long long>(fixture_chain().tip_height());
    if (g_floor_blocks_per_second > 0) {
        std::printf(
            "blocks %llu..%llu: verification floor %.1f blocks/s (%u threads), sync on loopback %.1f "
            "blocks/s, over %lld ms each way %.1f blocks/s\n",
            first, last, g_floor_blocks_per_second, every_cpu(), g_loopback_blocks_per_second,
            static_cast<long long>(kSlowLinkDelay.count()), g_slow_link_blocks_per_second);
        std::printf("loopback/floor = %.2f, slow link/loopback = %.2f\n",
                    g_loopback_blocks_per_second / g_floor_blocks_per_second,
                    g_slow_link_blocks_per_second / g_loopback_blocks_per_second);
    }
    return 0;
}
