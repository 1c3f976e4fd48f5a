// Five miners with fork choice and a sync-only follower, under three
// minutes of faults drawn from a fixed seed: kills and restarts, frozen
// nodes, partitions, slow and broken links, a file-size limit, a peer that
// offers forged blocks. Every invariant of the soak holds at every check.
// The seed is printed; bench/network_soak replays it (--seed) at any length.

#include <gtest/gtest.h>

#include <cstdio>

#include "support/network_soak.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSeed = 20261213;

TEST(NetworkSoak, FiveMinersUnderSeededFaultsKeepEveryInvariant) {
    const zlt_test::SoakReport report = zlt_test::run_network_soak({.seed = kSeed, .fault_time = 150s});
    zlt_test::print_soak_report(report, stdout);
    for (const auto& [invariant, count] : report.violations_by_invariant) {
        EXPECT_EQ(count, 0) << invariant << " (seed " << kSeed << ")";
    }
    EXPECT_FALSE(report.faults_by_kind.empty());
}

}  // namespace
