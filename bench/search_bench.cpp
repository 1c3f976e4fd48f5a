// Nonce-search hash rate of the node against the bare library loop, in one
// run, at 1 thread and at every CPU the process may run on:
//
//   build/bench/search_bench            light mode
//   build/bench/search_bench --fast     fast mode (builds two 2 GiB datasets:
//                                       the node's and the bare loop's)
//   --candidates N                      headers searched at 1 thread (twice as
//                                       many at every CPU); default 8, fast 40
//
// Each iteration searches one candidate header with the node's
// search_smallest_nonce (its real path: threads, batches, the machine pool,
// the nicer priority) and then runs the bare loop: the same number of
// machines, each on its own thread, calling randomx_calculate_hash on the one
// shared cache or dataset, as many hashes in all as the search's answer
// needed. The candidates differ in their timestamp only.
//
//  - node_hps: nonces settled per second (the found nonce + 1, over the
//    search's wall time), so that hashes wasted past the answer count against
//    the node;
//  - library_hps: hashes per second of the bare loop (wall time);
//  - node_vs_library: node_hps / library_hps.
// The bare loop's threads get the same nicer priority as the search's, so
// other load on the machine weighs on both alike.

#include <benchmark/benchmark.h>
#include <randomx.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/ledger_samples.hpp"
#include "zlt_core/executable_memory.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/nonce_search.hpp"
#include "zlt_core/pow.hpp"

namespace {

using namespace zlt_core;
using Clock = std::chrono::steady_clock;

unsigned allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

void lower_this_thread_priority() {
    const auto id = static_cast<id_t>(gettid());
    setpriority(PRIO_PROCESS, id, std::min(getpriority(PRIO_PROCESS, id) + 10, 19));
}

BlockHeader candidate(std::uint64_t index) { return zlt_test::samples::hashing_header(42, 1765497600 + index); }

// The bare library: one cache (and in fast mode one dataset) of its own, and
// one machine per thread, made with the flags the node would use.
class BareLibrary {
public:
    BareLibrary(bool fast, unsigned machines) {
        flags_ = randomx_get_flags();
        if (executable_memory_refusal()) flags_ = static_cast<randomx_flags>(flags_ & ~RANDOMX_FLAG_JIT);
        cache_ = randomx_alloc_cache(flags_);
        randomx_init_cache(cache_, kRandomXKey.data(), kRandomXKey.size());
        if (fast) {
            flags_ = flags_ | RANDOMX_FLAG_FULL_MEM;
            dataset_ = randomx_alloc_dataset(flags_);
            const unsigned long items = randomx_dataset_item_count();
            const unsigned threads = allowed_cpus();
            std::vector<std::jthread> builders;
            for (unsigned i = 0; i < threads; ++i) {
                builders.emplace_back([=, this] {
                    randomx_init_dataset(dataset_, cache_, items * i / threads,
                                         items * (i + 1) / threads - items * i / threads);
                });
            }
        }
        for (unsigned i = 0; i < machines; ++i) machines_.push_back(randomx_create_vm(flags_, cache_, dataset_));
    }
    ~BareLibrary() {
        for (randomx_vm* machine : machines_) randomx_destroy_vm(machine);
        if (dataset_ != nullptr) randomx_release_dataset(dataset_);
        randomx_release_cache(cache_);
    }
    BareLibrary(const BareLibrary&) = delete;
    BareLibrary& operator=(const BareLibrary&) = delete;

    // `hashes` hashes spread over the machines, each chaining its outputs;
    // returns the wall time.
    double run(std::uint64_t hashes, std::uint64_t seed) {
        const auto start = Clock::now();
        {
            std::vector<std::jthread> threads;
            const std::uint64_t count = machines_.size();
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::uint64_t share = hashes * (i + 1) / count - hashes * i / count;
                threads.emplace_back([this, i, share, seed] {
                    lower_this_thread_priority();
                    Hash32 chained = hash_block_header(candidate(seed + i));
                    for (std::uint64_t n = 0; n < share; ++n) {
                        randomx_calculate_hash(machines_[i], chained.data(), chained.size(), chained.data());
                    }
                    benchmark::DoNotOptimize(chained);
                });
            }
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    randomx_flags flags_;
    randomx_cache* cache_ = nullptr;
    randomx_dataset* dataset_ = nullptr;
    std::vector<randomx_vm*> machines_;
};

bool fast_mode = false;

void BM_SearchAgainstLibrary(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    BareLibrary library(fast_mode, threads);
    NonceSearchSettings settings;
    settings.threads = threads;
    // Makes the node's machines before timing.
    search_smallest_nonce(candidate(0), {}, settings);

    double node_seconds = 0;
    double library_seconds = 0;
    std::uint64_t settled = 0;
    std::uint64_t index = 1;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto nonce = search_smallest_nonce(candidate(index), {}, settings);
        node_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        const std::uint64_t hashes = *nonce + 1;
        settled += hashes;
        library_seconds += library.run(hashes, index * 1000);
        ++index;
    }
    const double node_hps = static_cast<double>(settled) / node_seconds;
    const double library_hps = static_cast<double>(settled) / library_seconds;
    state.counters["hashes"] = static_cast<double>(settled);
    state.counters["node_hps"] = node_hps;
    state.counters["library_hps"] = library_hps;
    state.counters["node_vs_library"] = node_hps / library_hps;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> arguments;
    int candidates = 0;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fast") == 0) {
            fast_mode = true;
        } else if (std::strcmp(argv[i], "--candidates") == 0 && i + 1 < argc) {
            candidates = std::max(1, std::atoi(argv[++i]));
        } else {
            arguments.push_back(argv[i]);
        }
    }
    if (fast_mode) {
        const auto start = Clock::now();
        if (auto built = build_fast_pow_state(allowed_cpus()); !built) {
            std::fprintf(stderr, "fast mode: %s\n", built.error().c_str());
            return 1;
        }
        std::fprintf(stderr, "node dataset built in %.1f s\n",
                     std::chrono::duration<double>(Clock::now() - start).count());
    }
    const unsigned every_cpu = allowed_cpus();
    // Light mode: ~30 ms a hash and 256 hashes a candidate on average.
    if (candidates == 0) candidates = fast_mode ? 40 : 8;
    auto* one = benchmark::RegisterBenchmark("BM_SearchAgainstLibrary", BM_SearchAgainstLibrary);
    one->Arg(1)->Iterations(candidates)->Unit(benchmark::kSecond)->UseRealTime();
    if (every_cpu > 1) {
        auto* all = benchmark::RegisterBenchmark("BM_SearchAgainstLibrary", BM_SearchAgainstLibrary);
        all->Arg(every_cpu)->Iterations(candidates * 2)->Unit(benchmark::kSecond)->UseRealTime();
    }
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
