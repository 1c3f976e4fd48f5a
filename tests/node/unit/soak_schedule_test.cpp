// The faults of a network soak: the same seed gives the same schedule, and
// every schedule keeps the limits the soak relies on.

#include "support/soak_schedule.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace zlt_test {
namespace {

using namespace std::chrono_literals;

bool strikes_a_process(FaultKind kind) {
    return kind == FaultKind::kill || kind == FaultKind::freeze || kind == FaultKind::file_size_limit;
}

TEST(SoakSchedule, OneSeedGivesOneScheduleAndAnotherSeedAnother) {
    const ScheduleOptions options{.length = 600s};
    const auto first = draw_fault_schedule(7, options);
    const auto again = draw_fault_schedule(7, options);
    ASSERT_EQ(first.size(), again.size());
    for (std::size_t index = 0; index < first.size(); ++index) {
        EXPECT_EQ(describe(first[index]), describe(again[index])) << index;
        EXPECT_EQ(first[index].at, again[index].at) << index;
    }
    const auto other = draw_fault_schedule(8, options);
    EXPECT_TRUE(other.size() != first.size() || describe(other.front()) != describe(first.front()) ||
                other.front().at != first.front().at);
}

// Over many seeds: every kind is drawn, faults start in order within the
// length, one partition at a time with two non-empty groups, at most two
// nodes struck at once and never one node twice.
TEST(SoakSchedule, EverySeedKeepsTheLimits) {
    const ScheduleOptions options{.nodes = 5, .length = 300s, .most_nodes_struck_at_once = 2, .restart_allowance = 15s};
    std::set<FaultKind> kinds;
    for (std::uint64_t seed = 0; seed < 50; ++seed) {
        const auto faults = draw_fault_schedule(seed, options);
        ASSERT_FALSE(faults.empty()) << seed;
        std::chrono::milliseconds previous{0};
        std::chrono::milliseconds partition_until{0};
        std::map<std::size_t, std::chrono::milliseconds> struck_until;
        for (const Fault& fault : faults) {
            kinds.insert(fault.kind);
            EXPECT_GE(fault.at, previous) << seed;
            EXPECT_LT(fault.at, std::chrono::milliseconds(options.length)) << seed;
            previous = fault.at;
            EXPECT_LT(fault.node, options.nodes);
            EXPECT_LT(fault.other, options.nodes);
            if (fault.kind == FaultKind::slow_link || fault.kind == FaultKind::broken_line) {
                EXPECT_NE(fault.node, fault.other);
            }
            if (fault.kind == FaultKind::partition) {
                EXPECT_GE(fault.at, partition_until) << seed << ": " << describe(fault);
                partition_until = fault.ends();
                EXPECT_FALSE(fault.side.empty());
                EXPECT_LT(fault.side.size(), options.nodes);
            }
            if (!strikes_a_process(fault.kind)) continue;
            std::erase_if(struck_until, [&](const auto& entry) { return entry.second <= fault.at; });
            EXPECT_FALSE(struck_until.contains(fault.node)) << seed << ": " << describe(fault);
            EXPECT_LT(struck_until.size(), options.most_nodes_struck_at_once) << seed << ": " << describe(fault);
            struck_until[fault.node] =
                fault.ends() + (fault.kind == FaultKind::freeze ? 0s : options.restart_allowance);
        }
    }
    EXPECT_EQ(kinds.size(), std::size(kFaultKinds));
}

}  // namespace
}  // namespace zlt_test
