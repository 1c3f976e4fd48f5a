#include "platform/descriptors.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace zlt_node {
namespace {

// Two servers at their caps, plus the reserve, never reach the limit; the
// floor and the ceiling hold at the ends.
TEST(ConnectionCap, LeavesTheReserveFreeBetweenItsFloorAndCeiling) {
    const std::vector<std::pair<std::size_t, std::size_t>> cases = {
        {0, 64}, {40, 64}, {256, 64}, {384, 128}, {1024, 448}, {2176, 1024}, {20000, 1024},
    };
    for (const auto& [limit, cap] : cases) {
        EXPECT_EQ(connection_cap_for(limit), cap) << "limit " << limit;
    }
}

TEST(RaiseDescriptorLimit, LeavesTheSoftLimitAtTheHardLimit) {
    const auto raised = raise_descriptor_limit();
    ASSERT_TRUE(raised.has_value()) << raised.error();
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
    EXPECT_EQ(*raised, limit.rlim_cur);
}

}  // namespace
}  // namespace zlt_node
