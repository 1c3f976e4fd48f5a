// Proof-of-work cost: the node's pow_hash against bare randomx_calculate_hash
// calls on light-mode machines of the same kind (same recommended flags, same
// key), and the node's own work per hash on its own.
//
//   build/bench/pow_bench
//
// Two light machines with caches of their own run at different speeds on the
// same input (up to about 15 % here, the machine whose cache was built first
// being the slowest), so pow_hash against a separate bare machine mixes the
// node's overhead with that spread:
//  - BM_PowHashBookkeeping measures the node's work beyond the library call
//    (the header hash, the one-time-build check, the lock), which divided by
//    the time of a RandomX hash is the node's overhead per hash;
//  - BM_PowHashPaired hashes the same inputs with pow_hash and two bare
//    machines in rotating order and reports each one's time per hash (thread
//    CPU time), the node's difference to the first bare machine and the
//    difference between the two bare machines, for comparison.

#include <benchmark/benchmark.h>
#include <randomx.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <mutex>

#include "support/ledger_samples.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/pow.hpp"

namespace {

using namespace zlt_core;

BlockHeader sample_header() { return zlt_test::samples::hashing_header(42, 1765497600); }

// A light-mode machine of the benchmark's own, built like the node's.
class BareMachine {
public:
    BareMachine() : cache_(randomx_alloc_cache(randomx_get_flags())) {
        randomx_init_cache(cache_, kRandomXKey.data(), kRandomXKey.size());
        machine_ = randomx_create_vm(randomx_get_flags(), cache_, nullptr);
    }
    ~BareMachine() {
        randomx_destroy_vm(machine_);
        randomx_release_cache(cache_);
    }
    BareMachine(const BareMachine&) = delete;
    BareMachine& operator=(const BareMachine&) = delete;

    Hash32 hash(const Hash32& input) {
        Hash32 output{};
        randomx_calculate_hash(machine_, input.data(), input.size(), output.data());
        return output;
    }

private:
    randomx_cache* cache_;
    randomx_vm* machine_ = nullptr;
};

// Built once, before any timing: each costs a 256 MiB cache initialisation.
BareMachine& bare_machine() {
    static BareMachine machine;
    return machine;
}

void build_machines() {
    pow_hash(sample_header());
    bare_machine();
}

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_HashBlockHeader(benchmark::State& state) {
    BlockHeader header = sample_header();
    for (auto _ : state) {
        ++header.nonce;
        benchmark::DoNotOptimize(hash_block_header(header));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PowHash(benchmark::State& state) {
    build_machines();
    BlockHeader header = sample_header();
    for (auto _ : state) {
        ++header.nonce;
        benchmark::DoNotOptimize(pow_hash(header));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareRandomXHash(benchmark::State& state) {
    build_machines();
    // Each output is the next input: a bare loop with no other work.
    Hash32 chained = hash_block_header(sample_header());
    for (auto _ : state) {
        chained = bare_machine().hash(chained);
        benchmark::DoNotOptimize(chained);
    }
    state.SetItemsProcessed(state.iterations());
}

// pow_hash without the library call: what the node adds to each RandomX hash.
void BM_PowHashBookkeeping(benchmark::State& state) {
    static std::mutex lock;
    static const bool built = true;
    BlockHeader header = sample_header();
    for (auto _ : state) {
        ++header.nonce;
        const Hash32 input = hash_block_header(header);
        benchmark::DoNotOptimize(built);
        const std::lock_guard hold(lock);
        benchmark::DoNotOptimize(input);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PowHashPaired(benchmark::State& state) {
    build_machines();
    static BareMachine second_bare;
    BlockHeader header = sample_header();
    std::array<double, 3> seconds{};  // node, bare, second bare
    std::uint64_t round = 0;
    for (auto _ : state) {
        ++header.nonce;
        const Hash32 input = hash_block_header(header);
        for (std::uint64_t turn = 0; turn < seconds.size(); ++turn) {
            const std::size_t who = (round + turn) % seconds.size();
            const double start = thread_cpu_seconds();
            if (who == 0) {
                benchmark::DoNotOptimize(pow_hash(header));
            } else {
                benchmark::DoNotOptimize((who == 1 ? bare_machine() : second_bare).hash(input));
            }
            seconds[who] += thread_cpu_seconds() - start;
        }
        ++round;
    }
    const double hashes = static_cast<double>(state.iterations());
    state.counters["node_ms"] = seconds[0] / hashes * 1e3;
    state.counters["bare_ms"] = seconds[1] / hashes * 1e3;
    state.counters["bare2_ms"] = seconds[2] / hashes * 1e3;
    state.counters["node_vs_bare_pct"] = (seconds[0] - seconds[1]) / seconds[1] * 100;
    state.counters["bare2_vs_bare_pct"] = (seconds[2] - seconds[1]) / seconds[1] * 100;
}

BENCHMARK(BM_HashBlockHeader);
BENCHMARK(BM_PowHash)->MinTime(5.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRandomXHash)->MinTime(5.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PowHashBookkeeping);
BENCHMARK(BM_PowHashPaired)->MinTime(20.0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
