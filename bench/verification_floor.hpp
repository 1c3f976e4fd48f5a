#pragma once
// What the benchmarks that compare with the verification floor share: the
// fixture chain, and the floor itself, every CPU hashing the chain's proofs
// of work with a RandomX machine each.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/pow.hpp"

namespace zlt_bench {

using Seconds = std::chrono::duration<double>;

/// tests/fixtures/chain_200.json, read once.
inline const zlt_core::Chain& fixture_chain() {
    static const zlt_core::Chain chain = [] {
        auto parsed =
            zlt_core::from_json<zlt_core::Chain>(zlt_test::read_file(zlt_test::fixture_path("chain_200.json")));
        if (!parsed) throw std::runtime_error("chain_200.json: " + parsed.error());
        return *parsed;
    }();
    return chain;
}

inline unsigned every_cpu() { return std::max(std::thread::hardware_concurrency(), 1u); }

/// Blocks `first_height`..200 of the fixture hashed on one thread per
/// machine, each taking the next block not yet taken.
inline Seconds verification_floor(std::vector<zlt_core::RandomXMachine>& machines, std::uint64_t first_height) {
    const zlt_core::Chain& source = fixture_chain();
    std::atomic<std::size_t> next{first_height};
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

}  // namespace zlt_bench
