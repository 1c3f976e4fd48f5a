// Where written memory may never run (prctl PR_SET_MDWE, as systemd's
// MemoryDenyWriteExecute=yes), RandomX's JIT cannot work. The node finds out
// before its first hash, says so, and mines with the interpreted machine,
// which is about six times slower: minutes on a busy machine, hence the slow
// label.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/node_process.hpp"
#include "support/restricted_exec.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using zlt_test::NodeProcess;
using zlt_test::Stream;

using Lines = std::vector<std::string>;

// The search threads run niced, so other load on the machine slows them a lot.
constexpr auto kInterpretedMiningTimeout = 1100s;

TEST(WriteXorExecuteE2E, TheNodeMinesInterpretedAndSaysSoOnce) {
    const Lines restrictions = {"--deny-write-execute"};
    if (!zlt_test::kernel_supports(restrictions)) {
        GTEST_SKIP() << "this kernel has no prctl(PR_SET_MDWE) (Linux 6.3 or later)";
    }
    zlt_test::TempDir dir;
    NodeProcess node({.data_dir = dir / "data",
                      .mining = true,
                      .p2p_bind = zlt_test::kAnyLoopbackPort,
                      .rpc_bind = zlt_test::kAnyLoopbackPort,
                      .launcher = zlt_test::restricted_launcher(restrictions)});

    const auto fallback = node.wait_for_line(Stream::err, "RandomX");
    ASSERT_TRUE(fallback.has_value()) << node.text(Stream::out);
    EXPECT_EQ(*fallback,
              "RandomX: the JIT compiler cannot be used here (W^X is enforced by prctl PR_SET_MDWE); hashing with "
              "the interpreted machine, several times slower");
    const auto mined = node.wait_for_line(Stream::out, "Mined block #1 ", kInterpretedMiningTimeout);
    ASSERT_TRUE(mined.has_value()) << node.text(Stream::err);
    EXPECT_EQ(node.lines(Stream::err), Lines{*fallback}) << "one line about it, and no other problem";
}

}  // namespace
