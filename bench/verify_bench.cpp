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

#include "bench/verification_floor.hpp"
#include "services/chain_verify.hpp"
#include "support/test_support.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/pow.hpp"

namespace {

using zlt_bench::every_cpu;
using zlt_bench::fixture_chain;
using zlt_bench::Seconds;
using zlt_bench::verification_floor;
using zlt_core::Chain;

double g_floor_blocks_per_second = 0;
double g_verify_blocks_per_second = 0;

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
        floor += verification_floor(machines, 1);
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
