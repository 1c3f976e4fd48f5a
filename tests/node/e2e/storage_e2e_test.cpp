// The chain file under bad luck: saves killed half-way, a full disk, a second
// node on the same directory, a corrupt file that cannot be set aside.

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "fake_peer.hpp"
#include "fixtures.hpp"
#include "ledger_samples.hpp"
#include "node_process.hpp"
#include "storage.hpp"
#include "test_support.hpp"
#include "zlt_core/json.hpp"

namespace zlt_node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zlt_test::ChildProcess;
using zlt_test::NodeOptions;
using zlt_test::NodeProcess;
using zlt_test::Stream;
using zlt_test::TempDir;
using Lines = std::vector<std::string>;

// Port 0: nothing here speaks to the servers.
NodeOptions node_on(const fs::path& data_dir, bool mining = false) {
    return {.data_dir = data_dir,
            .mining = mining,
            .p2p_bind = zlt_test::kAnyLoopbackPort,
            .rpc_bind = zlt_test::kAnyLoopbackPort};
}

std::vector<std::string> temporaries_in(const fs::path& directory) {
    std::vector<std::string> found;
    for (const std::string& name : zlt_test::names_in(directory)) {
        if (name.starts_with("chain.json.tmp-")) found.push_back(name);
    }
    return found;
}

// A tmpfs of its own on a fresh directory, unmounted again at the end.
class TmpfsMount {
public:
    explicit TmpfsMount(const std::string& options) {
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~TmpfsMount() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const fs::path& path() const { return dir_.path(); }

    bool remount_read_only() {
        return ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string error_;
};

// Fills the file system of `directory` to the last byte.
void fill_up(const fs::path& directory) {
    std::ofstream filler(directory / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) filler.flush();
    // A last partial block may still fit.
    filler.clear();
    for (int i = 0; i < 4096 && filler.put('f'); ++i) filler.flush();
}

// However a save is interrupted, the chain file is the old or the new chain,
// whole; and the next start removes what the interrupted saves left behind.
TEST(ChainFileCrashes, KillsDuringSavesLeaveAWholeChainAndTheNextStartCleansUp) {
    constexpr std::uint64_t kBlocks = 20'000;
    constexpr int kKills = 24;
    const zlt_core::Chain older = zlt_test::samples::synthetic_chain(kBlocks);
    const zlt_core::Chain newer = zlt_test::samples::synthetic_chain(kBlocks + 1);
    TempDir dir;
    const fs::path path = dir / "chain.json";

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int caught_mid_save = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        ChildProcess saver(CHAIN_SAVE_LOOP_PATH, {path.string(), std::to_string(kBlocks)});
        ASSERT_TRUE(saver.wait_for_line_count(Stream::out, 1 + random() % 3, 120s)) << saver.text(Stream::err);
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
        caught_mid_save += !temporaries_in(dir.path()).empty();
        saver.kill();

        const auto loaded = load_chain(path.string());
        ASSERT_TRUE(loaded.has_value()) << "after kill " << kill << ": " << loaded.error();
        EXPECT_TRUE(*loaded == older || *loaded == newer) << "after kill " << kill;

        // What the next start does first.
        const StartupChain startup = load_chain_for_startup(path.string(), 0);
        EXPECT_FALSE(startup.problem.has_value()) << *startup.problem;
        EXPECT_TRUE(temporaries_in(dir.path()).empty()) << "after kill " << kill;
    }
    std::printf("%d of %d kills came while a temporary file existed\n", caught_mid_save, kKills);

    // The real node, started after one more interrupted save.
    zlt_test::write_file(dir / "chain.json.tmp-4242-1", "{\"blocks\": [");
    NodeProcess node(node_on(dir.path()));
    const auto loaded_line = node.wait_for_line(Stream::out, "Loaded chain at height");
    ASSERT_TRUE(loaded_line.has_value()) << node.text(Stream::err);
    EXPECT_TRUE(*loaded_line == "Loaded chain at height 20000 (total_mined: 144000000 ZLT)" ||
                *loaded_line == "Loaded chain at height 20001 (total_mined: 144007200 ZLT)")
        << *loaded_line;
    EXPECT_EQ(node.wait_for_line(Stream::err, "Removed"),
              "Removed 1 temporary file left by interrupted saves of " + path.string());
    EXPECT_EQ(node.lines(Stream::err).size(), 1u) << node.text(Stream::err);
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

// A save that finds no room fails with the system's reason, and the chain
// file it would have replaced stays whole.
TEST(ChainFileCrashes, AFullDiskKeepsTheOldFileAndReportsTheFailedSave) {
    TmpfsMount disk("size=1M");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();

    const zlt_core::Chain& local = zlt_test::chain_5();
    zlt_core::Chain ahead = zlt_test::load_fixture_chain("chain_200.json");
    ahead.blocks.resize(7);  // one block more than the local chain
    ASSERT_TRUE(save_chain((disk.path() / "chain.json").string(), local).has_value());
    const std::string before = zlt_test::read_file(disk.path() / "chain.json");
    fill_up(disk.path());

    zlt_test::FakePeer peer(zlt_test::serve_chain(ahead));
    NodeOptions options = node_on(disk.path());
    options.peers = {peer.address()};
    NodeProcess node(options);
    const auto failed = node.wait_for_line(Stream::err, "failed to save chain");
    ASSERT_TRUE(failed.has_value()) << node.text(Stream::err);
    EXPECT_EQ(*failed, "P2P: failed to save chain after importing block 6 from " + peer.address() +
                           ": No space left on device (os error 28)");
    node.kill();
    EXPECT_EQ(zlt_test::read_file(disk.path() / "chain.json"), before);
    EXPECT_TRUE(temporaries_in(disk.path()).empty());
}

// Two nodes on one directory would overwrite each other's chain file: the
// second stops, with the data-directory status. `info` takes no lock.
TEST(DataDirLock, ASecondNodeOnAUsedDirectoryStops) {
    TempDir dir;
    const fs::path data_dir = dir / "data";
    NodeProcess first(node_on(data_dir));
    ASSERT_TRUE(first.wait_for_line(Stream::out, "Running in sync-only mode"));

    const auto second = zlt_test::run_node(node_on(data_dir));
    EXPECT_EQ(second.status, 101);
    EXPECT_EQ(second.err, "data dir " + data_dir.string() + " is in use by another zeltad process\n");
    EXPECT_EQ(second.out.find("Loaded chain"), std::string::npos) << second.out;

    const auto info = zlt_test::run_zeltad({"--data-dir", data_dir.string(), "info"});
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.err, "");

    first.kill();  // the kernel releases the lock with the process
    NodeProcess third(node_on(data_dir));
    EXPECT_TRUE(third.wait_for_line(Stream::out, "Running in sync-only mode"));
    EXPECT_EQ(third.text(Stream::err), "");
}

// A corrupt chain file on a read-only file system cannot be set aside; a new
// chain would replace it at its first save elsewhere, so the node stops and
// the file stays as it is.
TEST(CorruptChainFile, ThatCannotBeSetAsideStopsTheNodeAndIsKept) {
    TmpfsMount disk("size=1M");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    zlt_test::write_file(disk.path() / "chain.json", "{\"blocks\": [");
    if (!disk.remount_read_only()) GTEST_SKIP() << "cannot remount the tmpfs read-only: " << std::strerror(errno);

    const auto result = zlt_test::run_node(node_on(disk.path(), true));
    EXPECT_EQ(result.status, 101);
    const std::string path = (disk.path() / "chain.json").string();
    EXPECT_EQ(result.err, "Chain file " + path +
                              " cannot be used (Invalid value. at line 1 column 13) and could not be moved aside "
                              "(Read-only file system (os error 30)); not starting, so that it is not overwritten\n");
    EXPECT_EQ(zlt_test::read_file(disk.path() / "chain.json"), "{\"blocks\": [");
}

}  // namespace
}  // namespace zlt_node
