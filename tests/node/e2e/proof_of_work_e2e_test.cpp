// The real zeltad with too little address space for the fast-mode dataset:
// it says so and goes on in light mode. (Mining where the JIT is forbidden
// takes minutes and lives with the slow tests.)

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/node_process.hpp"
#include "support/restricted_exec.hpp"
#include "support/test_support.hpp"

namespace zlt_node {
namespace {

using namespace std::chrono_literals;
using zlt_test::NodeProcess;
using zlt_test::Stream;
using zlt_test::TempDir;

using Lines = std::vector<std::string>;

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(ProofOfWorkE2E, FastModeWithoutTheMemoryForItsDatasetGoesOnInLightMode) {
    // Enough for light mode (a 256 MiB cache), far too little for a 2 GiB dataset.
    const Lines restrictions = {"--address-space-mib", "1536"};
    TempDir dir;
    NodeProcess node({.data_dir = dir / "data",
                      .p2p_bind = zlt_test::kAnyLoopbackPort,
                      .rpc_bind = zlt_test::kAnyLoopbackPort,
                      .extra_arguments = {"--randomx-mode", "fast"},
                      .launcher = zlt_test::restricted_launcher(restrictions)});

    const auto building = node.wait_for_line(Stream::out, "RandomX fast mode");
    ASSERT_TRUE(building.has_value()) << node.text(Stream::err);
    EXPECT_TRUE(building->starts_with("RandomX fast mode: building the 2 GiB dataset on ")) << *building;
    const auto refused = node.wait_for_line(Stream::err, "RandomX fast mode");
    ASSERT_TRUE(refused.has_value()) << node.text(Stream::out);
    EXPECT_EQ(*refused,
              "RandomX fast mode unavailable (RandomX: randomx_alloc_dataset returned null); going on in light mode");

    // The node goes on: the sync-only line comes after the refusal, and the
    // process is still there afterwards.
    ASSERT_TRUE(node.wait_for_line(Stream::out, "Running in sync-only mode (no mining loop)."))
        << node.text(Stream::err);
    EXPECT_FALSE(node.wait_exit(500ms).has_value());
    EXPECT_EQ(node.lines(Stream::err), Lines{*refused});
    for (const std::string& line : node.lines(Stream::out)) {
        EXPECT_EQ(line.find("dataset ready"), std::string::npos) << line;
    }
}
#endif

}  // namespace
}  // namespace zlt_node
