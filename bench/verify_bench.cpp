// verify of the 200-block fixture chain, next to its floor: the same blocks'
// proofs of work hashed on every CPU with nothing else done. The machine may
// be shared, so the two take turns within each iteration.
//
// The program ends with the ratio verify / floor in blocks per second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include "chain_verify.hpp"
#include "test_support.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/pow.hpp"

namespace {

using zlt_core::Chain;
using Seconds = std::chrono::duration<double>;

const Chain& fixture_chain() {
    static const Chain chain = [] {
        auto parsed = zlt_core::from_json<Chain>(zlt_test::read_file(zlt_test::fixture_path("chain_200.json")));
        if (!parsed) throw std::runtime_error("chain_200.json: " + parsed.error());
        return *parsed;
    }();
    return chain;
}

unsigned every_cpu() { return std::max(std::thread::hardware_concurrency(), 1u); }

double g_floor_blocks_per_second = 0;
double g_verify_blocks_per_second = 0;

// Blocks 1..200 hashed by every CPU, each thread with its own machine taking
// the next block not yet taken.
Seconds verification_floor(std::vector<zlt_core::RandomXMachine>& machines) {
    const Chain& source = fixture_chain();
    std::atomic<std::size_t> next{1};
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> workers;
        for (zlt_core::RandomXMachine& machine : machines) {
            workers.emplace_back([&] {
                for (std::size_t height = next++; height < source.blocks.size(); height = next++) {
                    benchmark::DoNotOptimize(zlt_core::pow_hash(machine, source.blocks[height].header));
                }
            });
        }
    }
    return std::chrono::steady_clock::now() - start;
}

// The whole check as `verify` runs it, its hashing threads started anew.
Seconds timed_verify() {
    const auto start = std::chrono::steady_clock::now();
    const auto verified = zlt_node::verify_chain(fixture_chain(), {.threads = every_cpu()});
    const Seconds took = std::chrono::steady_clock::now() - start;
    if (!verified) throw std::runtime_error("the fixture chain did not verify: " + verified.error().reason);
    return took;
}

void VerifyNextToItsFloor(benchmark::State& state) {
    std::vector<zlt_core::RandomXMachine> machines;
    for (unsigned index = 0; index < every_cpu(); ++index) machines.push_back(zlt_core::make_pow_machine());
    static_cast<void>(timed_verify());  // the RandomX cache is built once, before either is timed

    Seconds floor{}, verify{};
    for (auto _ : state) {
        floor += verification_floor(machines);
        const Seconds took = timed_verify();
        verify += took;
        state.SetIterationTime(took.count());
    }
    const auto rate = [&](Seconds total) {
        return static_cast<double>(fixture_chain().tip_height() * state.iterations()) / total.count();
    };
    g_floor_blocks_per_second = rate(floor);
    g_verify_blocks_per_second = rate(verify);
    state.counters["floor_blocks_per_second"] = g_floor_blocks_per_second;
    state.counters["verify_blocks_per_second"] = g_verify_blocks_per_second;
}
BENCHMARK(VerifyNextToItsFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_floor_blocks_per_second > 0) {
        std::printf("blocks 1..200 on %u threads: floor %.1f blocks/s, verify %.1f blocks/s, verify/floor = %.2f\n",
                    every_cpu(), g_floor_blocks_per_second, g_verify_blocks_per_second,
                    g_verify_blocks_per_second / g_floor_blocks_per_second);
    }
    return 0;
}
