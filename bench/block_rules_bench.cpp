// What the block rules (--strict-blocks) add to the import of one block, next
// to the proof-of-work check of the same block, measured side by side in one
// run (the machine is noisy):
//  - BM_StrictChecksNextToProofOfWork times, in turns, the rules' part of a
//    strict import (the timestamps of the 11 blocks before and
//    check_block_rules) and one pow_hash of the block's header, and reports
//    each per block and their ratio in percent (target: at most 1 %);
//  - BM_BlockRules and BM_PowHash are the two on their own.
//
//   build/bench/block_rules_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "zlt_core/block_rules.hpp"
#include "zlt_core/chain.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/pow.hpp"

namespace {

using namespace zlt_core;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kGenesisTime = 1765497600;

// Twenty blocks as the miner makes them (no proof of work: the rules do not
// read it), and the next one, which meets every rule.
struct Sample {
    Chain chain;
    Block next;
};

Sample make_sample() {
    std::uint64_t now = kGenesisTime;
    Sample sample{Chain::new_chain([&] { return now; }), {}};
    const BlockPolicy strict{.strict = true};
    for (int block = 1; block <= 20; ++block) {
        now += 10;
        sample.chain.blocks.push_back(sample.chain.next_block_candidate("zlt1bench", [&] { return now; }, strict));
    }
    now += 10;
    sample.next = sample.chain.next_block_candidate("zlt1bench", [&] { return now; }, strict);
    return sample;
}

// The rules' part of a strict import: what Chain::check_next_block adds.
bool strict_part(const Sample& sample, std::uint64_t now) {
    const RecentTimestamps recent(sample.chain.blocks);
    return check_block_rules(sample.next, recent.values(), now).has_value();
}

void BM_StrictChecksNextToProofOfWork(benchmark::State& state) {
    const Sample sample = make_sample();
    const std::uint64_t now = sample.next.header.timestamp;
    // Many rule checks per hash, so that each timed stretch is long enough
    // for the clock; reported per block.
    constexpr int kChecksPerHash = 1000;
    // The first hash builds the RandomX cache; it is not a block's cost.
    benchmark::DoNotOptimize(pow_hash(sample.next.header));
    Clock::duration rules{};
    Clock::duration pow{};
    std::int64_t blocks = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        for (int check = 0; check < kChecksPerHash; ++check) {
            benchmark::DoNotOptimize(strict_part(sample, now));
        }
        const auto checked = Clock::now();
        benchmark::DoNotOptimize(pow_hash(sample.next.header));
        const auto hashed = Clock::now();
        rules += checked - started;
        pow += hashed - checked;
        ++blocks;
    }
    const double rules_ns = std::chrono::duration<double, std::nano>(rules).count() / (blocks * kChecksPerHash);
    const double pow_ns = std::chrono::duration<double, std::nano>(pow).count() / blocks;
    state.counters["rules_ns_per_block"] = rules_ns;
    state.counters["pow_ns_per_block"] = pow_ns;
    state.counters["rules_percent_of_pow"] = 100.0 * rules_ns / pow_ns;
}
BENCHMARK(BM_StrictChecksNextToProofOfWork)->Unit(benchmark::kMillisecond);

void BM_BlockRules(benchmark::State& state) {
    const Sample sample = make_sample();
    const std::uint64_t now = sample.next.header.timestamp;
    for (auto _ : state) benchmark::DoNotOptimize(strict_part(sample, now));
}
BENCHMARK(BM_BlockRules);

void BM_PowHash(benchmark::State& state) {
    const Sample sample = make_sample();
    benchmark::DoNotOptimize(pow_hash(sample.next.header));  // builds the RandomX cache
    for (auto _ : state) benchmark::DoNotOptimize(pow_hash(sample.next.header));
}
BENCHMARK(BM_PowHash)->Unit(benchmark::kMicrosecond);

// The start-up check of a stored chain (every rule but proof of work and the
// clock), per block of a chain of 100,000 made-up blocks.
void BM_CheckChainRules(benchmark::State& state) {
    std::uint64_t now = kGenesisTime;
    Chain chain = Chain::new_chain([&] { return now; });
    const BlockPolicy strict{.strict = true};
    for (std::int64_t block = 1; block < state.range(0); ++block) {
        now += 10;
        chain.blocks.push_back(chain.next_block_candidate("zlt1bench", [&] { return now; }, strict));
    }
    for (auto _ : state) benchmark::DoNotOptimize(check_chain_rules(chain.blocks).has_value());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CheckChainRules)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
