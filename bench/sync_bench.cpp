// Catching up over the network, next to its floor.
//
//  - RealSync: two zeltad processes on loopback. Node A serves the 200-block
//    fixture chain; node B starts fresh with --peer A and pulls every block.
//    Timed from B's "imported block #1" line to its "imported block #200"
//    line, so the one-off RandomX cache build of B is left out.
//  - Floor: what B cannot avoid for the same blocks 2 to 200, measured in
//    this process: one pow_hash and one save_chain of the grown chain each
//    (steps:3), with each step alone beside it (steps:1 and steps:2).
//
// Both report blocks per second; the program ends with their ratio. Files go
// under $TMPDIR (or /tmp).
//   build/bench/sync_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "node_process.hpp"
#include "storage.hpp"
#include "test_support.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/pow.hpp"

namespace {

using namespace std::chrono_literals;
using zlt_core::Chain;

constexpr std::uint64_t kFirstTimedHeight = 2;  // block 1 carries the RandomX start-up

const Chain& fixture_chain() {
    static const Chain chain = [] {
        auto parsed = zlt_core::from_json<Chain>(zlt_test::read_file(zlt_test::fixture_path("chain_200.json")));
        if (!parsed) throw std::runtime_error("chain_200.json: " + parsed.error());
        return *parsed;
    }();
    return chain;
}

std::uint64_t timed_blocks() { return fixture_chain().tip_height() - kFirstTimedHeight + 1; }

double g_floor_blocks_per_second = 0;
double g_sync_blocks_per_second = 0;

// Which of the two unavoidable steps a floor run does for every block.
enum Steps { kPowHash = 1, kSave = 2, kBoth = kPowHash | kSave };

// Blocks 2..200 appended one by one to a growing chain, each with the given
// steps; the rows with one step alone show what the floor is made of.
void Floor(benchmark::State& state) {
    const auto steps = static_cast<Steps>(state.range(0));
    const Chain& source = fixture_chain();
    zlt_test::TempDir dir;
    const std::string path = (dir / "chain.json").string();
    benchmark::DoNotOptimize(zlt_core::pow_hash(source.blocks[0].header));  // builds the machine

    std::chrono::duration<double> total{};
    for (auto _ : state) {
        Chain growing;
        growing.blocks.assign(source.blocks.begin(), source.blocks.begin() + kFirstTimedHeight);
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t height = kFirstTimedHeight; height < source.blocks.size(); ++height) {
            growing.blocks.push_back(source.blocks[height]);
            if (steps & kPowHash) benchmark::DoNotOptimize(zlt_core::pow_hash(growing.blocks.back().header));
            if (!(steps & kSave)) continue;
            if (auto saved = zlt_node::save_chain(path, growing); !saved) {
                state.SkipWithError(saved.error().c_str());
                return;
            }
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        total += elapsed;
    }
    const double blocks_per_second = static_cast<double>(timed_blocks() * state.iterations()) / total.count();
    if (steps == kBoth) g_floor_blocks_per_second = blocks_per_second;
    state.counters["blocks_per_second"] = blocks_per_second;
}

void RealSync(benchmark::State& state) {
    const std::string last_line = "P2P: imported block #" + std::to_string(fixture_chain().tip_height()) + " ";
    const std::string first_line = "P2P: imported block #" + std::to_string(kFirstTimedHeight - 1) + " ";

    std::chrono::duration<double> total{};
    for (auto _ : state) {
        zlt_test::NodeProcess serving({.fixture_chain = "chain_200.json"});
        if (!serving.wait_until_listening()) {
            state.SkipWithError("the serving node does not listen");
            return;
        }
        zlt_test::NodeProcess fresh({.peers = {serving.p2p_address()}});

        if (!fresh.wait_for_line(zlt_test::Stream::out, first_line, 60s)) {
            state.SkipWithError("the fresh node imported nothing");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        if (!fresh.wait_for_line(zlt_test::Stream::out, last_line, 600s)) {
            state.SkipWithError("the fresh node did not catch up");
            return;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        total += elapsed;

        if (zlt_test::read_file(fresh.data_dir() / "chain.json") != zlt_core::to_json_pretty(fixture_chain())) {
            state.SkipWithError("the synced chain file differs from the served chain");
            return;
        }
    }
    g_sync_blocks_per_second = static_cast<double>(timed_blocks() * state.iterations()) / total.count();
    state.counters["blocks_per_second"] = g_sync_blocks_per_second;
}

BENCHMARK(Floor)
    ->ArgName("steps")  // 1: pow_hash only, 2: save_chain only, 3: both (the floor)
    ->Arg(kPowHash)
    ->Arg(kSave)
    ->Arg(kBoth)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(RealSync)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_floor_blocks_per_second > 0 && g_sync_blocks_per_second > 0) {
        std::printf("blocks %llu..%llu: real sync %.1f blocks/s, floor %.1f blocks/s, sync/floor = %.2f\n",
                    static_cast<unsigned long long>(kFirstTimedHeight),
                    static_cast<unsigned long long>(fixture_chain().tip_height()), g_sync_blocks_per_second,
                    g_floor_blocks_per_second, g_sync_blocks_per_second / g_floor_blocks_per_second);
    }
    return 0;
}
