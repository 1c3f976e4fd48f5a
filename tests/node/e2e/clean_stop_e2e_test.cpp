// The real zeltad stopped by SIGTERM and SIGINT: status 0, the stop line, a
// save under way finished and no temporary file left, also as PID 1 of a PID
// namespace.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/chain_reading.hpp"
#include "support/directory_watch.hpp"
#include "support/fake_peer.hpp"
#include "support/fixtures.hpp"
#include "support/node_process.hpp"
#include "support/test_support.hpp"
#include "zlt_core/json.hpp"

namespace zlt_node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zlt_test::NodeProcess;
using zlt_test::Stream;
using zlt_test::TempDir;

constexpr std::string_view kUnshare = "/usr/bin/unshare";

// The chain of chain_5.json, its blocks 1 to 4 made large with long output
// scripts (nothing checks stored blocks below the tip). Saving it writes tens
// of megabytes, and the tip still links to chain_5_next_*.json.
zlt_core::Chain large_chain_ending_like_chain_5() {
    constexpr std::size_t kScriptBytesPerBlock = 1'000'000;
    zlt_core::Chain chain = zlt_test::chain_5();
    for (std::size_t index = 1; index + 1 < chain.blocks.size(); ++index) {
        auto& script = chain.blocks[index].transactions.at(0).outputs.at(0).script_pubkey;
        script.resize(kScriptBytesPerBlock);
        for (std::size_t byte = 0; byte < script.size(); ++byte) script[byte] = static_cast<std::uint8_t>(byte * 7);
    }
    return chain;
}

TEST(CleanStop, SigtermAndSigintEndAnIdleNodeWithStatusZeroAndTheStopLine) {
    for (const int signal_number : {SIGTERM, SIGINT}) {
        TempDir dir;
        NodeProcess node({.data_dir = dir.path(), .fixture_chain = "chain_5.json"});
        ASSERT_TRUE(node.wait_for_line(Stream::out, "Running in sync-only mode")) << node.text(Stream::err);

        ASSERT_EQ(::kill(node.pid(), signal_number), 0);
        EXPECT_EQ(node.wait_exit(), 0) << strsignal(signal_number) << "\n" << node.text(Stream::err);
        const auto lines = node.lines(Stream::out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Stopped at height 5") << strsignal(signal_number);
        EXPECT_EQ(node.text(Stream::err), "") << strsignal(signal_number);
        EXPECT_EQ(zlt_test::names_in(dir.path()), std::vector<std::string>{"chain.json"});
        EXPECT_EQ(zlt_test::read_file(dir / "chain.json"), zlt_test::read_file(zlt_test::fixture_path("chain_5.json")))
            << "a stop writes nothing";
    }
}

// A sync-only node imports block 6 from a peer and saves its large chain
// whole (its file is compact, not in the node's own layout, so the save
// cannot append); SIGTERM arrives as soon as the save's temporary file
// appears. The node must finish that save, then stop.
TEST(CleanStop, SigtermDuringALongSaveLetsItFinishAndLeavesNoTemporaryFile) {
    TempDir dir;
    const zlt_core::Chain stored = large_chain_ending_like_chain_5();
    const fs::path chain_file = dir / "chain.json";
    zlt_test::write_file(chain_file, zlt_core::to_json_compact(stored));

    zlt_core::Chain expected = stored;
    expected.blocks.push_back(zlt_test::load_fixture_block("chain_5_next_difficulty_0.json"));
    zlt_core::Chain peer_chain = zlt_test::chain_5();
    peer_chain.blocks.push_back(expected.blocks.back());
    zlt_test::FakePeer peer(zlt_test::serve_chain(peer_chain));

    zlt_test::DirectoryWatch watch(dir.path());
    NodeProcess node({.data_dir = dir.path(), .peers = {peer.address()}});
    const auto temporary = watch.wait_for_created("chain.json.tmp", 300s);
    ASSERT_TRUE(temporary.has_value()) << "no save began\n" << node.text(Stream::out) << node.text(Stream::err);
    ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
    // The signal is queued by now; if the temporary file is still there, it
    // came while the save was under way, which is the case under test.
    const bool signalled_during_save = fs::exists(dir / *temporary);

    EXPECT_EQ(node.wait_exit(120s), 0) << node.text(Stream::err);
    const auto lines = node.lines(Stream::out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "Stopped at height 6");
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("P2P: imported block #6 from ")) << lines[lines.size() - 2];
    EXPECT_EQ(zlt_test::names_in(dir.path()), std::vector<std::string>{"chain.json"}) << "a temporary file remains";
    const auto saved = load_chain(chain_file.string());
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_TRUE(*saved == expected) << "the chain file is not the complete new chain";
    EXPECT_TRUE(signalled_during_save) << "the save had ended before the signal was sent; the test chain is too "
                                          "small to show that a stop waits for a save";
}

// The process of a PID namespace that has ID 1 gets only the signals it
// handles or blocks: the default action of SIGTERM does not apply to it.
TEST(CleanStop, SigtermStopsTheNodeRunningAsPid1OfAPidNamespace) {
    if (::access(std::string(kUnshare).c_str(), X_OK) != 0) GTEST_SKIP() << kUnshare << " is not installed";
    NodeProcess unshare(
        {.fixture_chain = "chain_5.json", .launcher = {std::string(kUnshare), "--pid", "--fork", "--kill-child"}});
    if (!unshare.wait_for_line(Stream::out, "Running in sync-only mode")) {
        const std::string problem = unshare.text(Stream::err);
        if (problem.starts_with("unshare:")) GTEST_SKIP() << "no new PID namespace here: " << problem;
        FAIL() << "the node did not start\n" << problem;
    }

    // The node is the only child of unshare; in its own namespace it is PID 1.
    const std::string children = zlt_test::read_file(fmt::format("/proc/{0}/task/{0}/children", unshare.pid()));
    const pid_t node = static_cast<pid_t>(std::stol(children));
    const std::string status = zlt_test::read_file(fmt::format("/proc/{}/status", node));
    EXPECT_NE(status.find(fmt::format("NSpid:\t{}\t1\n", node)), std::string::npos) << status;

    ASSERT_EQ(::kill(node, SIGTERM), 0);
    EXPECT_EQ(unshare.wait_exit(), 0) << unshare.text(Stream::err);
    const auto lines = unshare.lines(Stream::out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Stopped at height 5");
}

}  // namespace
}  // namespace zlt_node
