// The chain file under bad luck: saves killed half-way, appends cut short, a
// full disk, readers beside an appending writer, a second node on the same
// directory or the same file, a corrupt file that cannot be set aside, a stop
// while the chain is read.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "storage/append_undo.hpp"
#include "storage/chain_file.hpp"
#include "storage/chain_reading.hpp"
#include "storage/startup_chain.hpp"
#include "support/child_process.hpp"
#include "support/fake_peer.hpp"
#include "support/fixtures.hpp"
#include "support/ledger_samples.hpp"
#include "support/node_process.hpp"
#include "support/test_support.hpp"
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
        const StartupChain startup = open_chain_at_startup(path.string(), 0);
        EXPECT_TRUE(std::holds_alternative<StartupChain::Loaded>(startup.outcome)) << "after kill " << kill;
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
// file stays as it was; once there is room again, the next save brings the
// file up to the chain, the block whose save failed included. The peer
// holds its reply for block 7 until the test has made room.
TEST(ChainFileCrashes, AFullDiskKeepsTheOldFileAndTheNextSaveCompletesIt) {
    TmpfsMount disk("size=1M");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();

    const zlt_core::Chain& local = zlt_test::chain_5();
    zlt_core::Chain ahead = zlt_test::load_fixture_chain("chain_200.json");
    ahead.blocks.resize(8);  // two blocks more than the local chain
    const fs::path chain_file = disk.path() / "chain.json";
    ASSERT_TRUE(save_chain(chain_file.string(), local).has_value());
    const std::string before = zlt_test::read_file(chain_file);
    fill_up(disk.path());

    std::promise<void> room_made;
    const auto room = room_made.get_future().share();
    const auto serve = zlt_test::serve_chain(ahead);
    zlt_test::FakePeer peer([&serve, room](const std::string& request) {
        if (request == "GET_BLOCK height=7") room.wait();
        return serve(request);
    });
    struct MakeRoomAnyway {
        std::promise<void>& promise;
        bool kept = false;
        ~MakeRoomAnyway() {
            if (!kept) promise.set_value();
        }
    } release{room_made};

    NodeOptions options = node_on(disk.path());
    options.peers = {peer.address()};
    NodeProcess node(options);
    const auto failed = node.wait_for_line(Stream::err, "failed to save chain");
    ASSERT_TRUE(failed.has_value()) << node.text(Stream::err);
    EXPECT_EQ(*failed, "P2P: failed to save chain after importing block 6 from " + peer.address() +
                           ": No space left on device (os error 28)");
    EXPECT_EQ(zlt_test::read_file(chain_file), before);
    EXPECT_EQ(zlt_test::names_in(disk.path()), (std::vector<std::string>{"chain.json", "filler"}));

    fs::remove(disk.path() / "filler");
    release.kept = true;
    room_made.set_value();
    ASSERT_TRUE(node.wait_for_line(Stream::out, "P2P: imported block #7")) << node.text(Stream::err);
    EXPECT_EQ(zlt_test::read_file(chain_file), zlt_core::to_json_pretty(ahead));
    EXPECT_EQ(zlt_test::names_in(disk.path()), std::vector<std::string>{"chain.json"});
}

// Under a file-size limit too small for the next block, the save fails with
// the system's reason and the node goes on (the limit's signal would end it).
TEST(ChainFileCrashes, AFileSizeLimitFailsTheSaveAndTheNodeGoesOn) {
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
#if defined(__SANITIZE_THREAD__)
    // Under a file-size limit the ThreadSanitizer runtime itself faults
    // (SIGBUS in its own memory bookkeeping) when RandomX builds its JIT code.
    GTEST_SKIP() << "ThreadSanitizer's runtime does not run under a file-size limit";
#endif
    TempDir dir;
    const fs::path chain_file = dir / "chain.json";
    ASSERT_TRUE(save_chain(chain_file.string(), zlt_test::chain_5()).has_value());
    const std::string before = zlt_test::read_file(chain_file);
    zlt_core::Chain ahead = zlt_test::load_fixture_chain("chain_200.json");
    ahead.blocks.resize(7);
    zlt_test::FakePeer peer(zlt_test::serve_chain(ahead));

    NodeOptions options = node_on(dir.path());
    options.peers = {peer.address()};
    options.launcher = {"/usr/bin/prlimit", "--fsize=" + std::to_string(before.size() + 200), "--"};
    NodeProcess node(options);
    EXPECT_EQ(
        node.wait_for_line(Stream::err, "failed to save chain"),
        "P2P: failed to save chain after importing block 6 from " + peer.address() + ": File too large (os error 27)")
        << node.text(Stream::err);
    ASSERT_TRUE(node.wait_for_line(Stream::out, "Running in sync-only mode"));
    EXPECT_FALSE(node.wait_exit(0ms).has_value()) << "the node ended";
    EXPECT_EQ(zlt_test::read_file(chain_file), before);
    EXPECT_EQ(zlt_test::names_in(dir.path()), std::vector<std::string>{"chain.json"});
}

// A node's append ended by a crash (a child ended with _exit at a step of
// the append): cut short, the next start puts the old end back; written
// whole, even before the record went, the next start keeps the block. `info`
// reads, before the start and after it, the chain that the start keeps.
TEST(ChainFileCrashes, TheNextStartRollsBackAnAppendCutShortAndKeepsOneWrittenWhole) {
    struct Case {
        std::string name;
        AppendStep crash_at;
        std::string height;
        std::string loaded;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"cut short", AppendStep::half_written, "5", "Loaded chain at height 5 (total_mined: 36000 ZLT)",
         "Rolled back an unfinished append to {} left by an interrupted save"},
        {"written and synced, its record still there", AppendStep::synced, "6",
         "Loaded chain at height 6 (total_mined: 43200 ZLT)",
         "Kept a completed append to {} left by an interrupted save"},
    };
    zlt_core::Chain after = zlt_test::load_fixture_chain("chain_200.json");
    after.blocks.resize(7);
    for (const auto& [name, crash_at, height, loaded, line] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path chain_file = dir / "chain.json";
        ChainFile file(chain_file.string());
        ASSERT_TRUE(file.save(zlt_test::chain_5()));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            file.set_append_step_hook([at = crash_at](AppendStep reached) {
                if (reached == at) ::_exit(0);
            });
            (void)file.save(after);
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_TRUE(fs::exists(undo_record_path(chain_file.string())));

        const auto info_before = zlt_test::run_zeltad({"--data-dir", dir.path().string(), "info"});
        EXPECT_EQ(info_before.status, 0);
        EXPECT_NE(info_before.out.find("Current height: " + height + "\n"), std::string::npos) << info_before.out;
        EXPECT_EQ(info_before.err, "") << "info changes nothing";
        {
            NodeProcess node(node_on(dir.path()));
            EXPECT_EQ(node.wait_for_line(Stream::out, "Loaded chain at height"), loaded);
            // Standard error is a pipe of its own: its line may come after the one above.
            const std::string expected_line = fmt::format(fmt::runtime(line), chain_file.string());
            EXPECT_EQ(node.wait_for_line(Stream::err, expected_line.substr(0, 10)), expected_line);
            ASSERT_TRUE(node.wait_for_line(Stream::out, "Running in sync-only mode"));
            EXPECT_EQ(node.lines(Stream::err), Lines{expected_line});
        }
        const auto info_after = zlt_test::run_zeltad({"--data-dir", dir.path().string(), "info"});
        EXPECT_EQ(info_after.out, info_before.out);
        EXPECT_EQ(zlt_test::names_in(dir.path()), std::vector<std::string>{"chain.json"});
    }
}

// A chain file damaged after block 150 by hand: `info` shows its whole
// blocks, the node keeps them (the damaged file set aside, unchanged), gets
// the rest from a peer by appends to the fresh file, and a fresh start reads
// the whole chain without a word.
TEST(DamagedChainFile, CostsOnlyItsDamagedBlocksAndTheFreshFileGrowsByAppends) {
    zlt_core::Chain peer_chain = zlt_test::load_fixture_chain("chain_200.json");
    peer_chain.blocks.resize(200);  // up to height 199, the last line the test waits for
    zlt_core::Chain kept = peer_chain;
    kept.blocks.resize(151);
    std::string damaged = zlt_core::to_json_pretty(peer_chain);
    damaged.resize(zlt_core::to_json_pretty(kept).size() + 500);  // into block 151
    TempDir dir;
    const fs::path chain_file = dir / "chain.json";
    zlt_test::write_file(chain_file, damaged);

    const auto info = zlt_test::run_zeltad({"--data-dir", dir.path().string(), "info"});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("Current height: 150\n"), std::string::npos) << info.out;
    EXPECT_NE(info.err.find("showing its first 151 blocks"), std::string::npos) << info.err;

    zlt_test::FakePeer peer(zlt_test::serve_chain(peer_chain));
    NodeOptions options = node_on(dir.path());
    options.peers = {peer.address()};
    struct stat fresh{};
    {
        NodeProcess node(options);
        EXPECT_EQ(node.wait_for_line(Stream::out, "Loaded chain at height"),
                  "Loaded chain at height 150 (total_mined: 1080000 ZLT)");
        const auto salvaged = node.wait_for_line(Stream::err, "Chain file ");
        ASSERT_TRUE(salvaged.has_value()) << node.text(Stream::err);
        EXPECT_TRUE(salvaged->starts_with("Chain file " + chain_file.string() + " cannot be read whole ("))
            << *salvaged;
        EXPECT_NE(salvaged->find("; moved it to " + chain_file.string() + ".corrupt-"), std::string::npos) << *salvaged;
        EXPECT_TRUE(salvaged->ends_with(" and kept its first 151 blocks, up to height 150")) << *salvaged;
        ASSERT_EQ(::stat(chain_file.c_str(), &fresh), 0);
        ASSERT_TRUE(node.wait_for_line(Stream::out, "P2P: imported block #199", 120s)) << node.text(Stream::err);
    }
    struct stat grown{};
    ASSERT_EQ(::stat(chain_file.c_str(), &grown), 0);
    EXPECT_EQ(grown.st_ino, fresh.st_ino) << "the blocks were appended to the fresh file";
    EXPECT_EQ(zlt_test::read_file(chain_file), zlt_core::to_json_pretty(peer_chain));
    std::vector<std::string> set_aside;
    for (const std::string& name : zlt_test::names_in(dir.path())) {
        if (name != "chain.json") set_aside.push_back(name);
    }
    ASSERT_EQ(set_aside.size(), 1u);
    EXPECT_TRUE(set_aside[0].starts_with("chain.json.corrupt-")) << set_aside[0];
    EXPECT_EQ(zlt_test::read_file(dir / set_aside[0]), damaged);

    NodeProcess restarted(node_on(dir.path()));
    EXPECT_EQ(restarted.wait_for_line(Stream::out, "Loaded chain at height"),
              "Loaded chain at height 199 (total_mined: 1432800 ZLT)");
    ASSERT_TRUE(restarted.wait_for_line(Stream::out, "Running in sync-only mode"));
    EXPECT_EQ(restarted.text(Stream::err), "");
}

// `info` beside a process that appends 1,000 blocks, one save at a time,
// always reads a whole chain: one the file really held, never older than the
// one it read before.
TEST(ChainFileReaders, InfoBesideAnAppendingProcessAlwaysReadsAWholeChain) {
    constexpr std::uint64_t kStart = 50;
    constexpr std::uint64_t kAppends = 1'000;
    TempDir dir;
    const fs::path chain_file = dir / "chain.json";
    ASSERT_TRUE(save_chain(chain_file.string(), zlt_test::samples::mined_like_chain(kStart)).has_value());

    ChildProcess appender(CHAIN_APPEND_LOOP_PATH, {chain_file.string(), std::to_string(kAppends)});
    std::uint64_t last_height = kStart;
    int runs = 0;
    std::optional<int> appender_status;
    while (!appender_status) {
        appender_status = appender.wait_exit(0ms);
        const auto info = zlt_test::run_zeltad({"--data-dir", dir.path().string(), "info"});
        ++runs;
        ASSERT_EQ(info.status, 0) << info.err;
        ASSERT_EQ(info.err, "") << "run " << runs;
        const std::size_t at = info.out.find("Current height: ");
        ASSERT_NE(at, std::string::npos) << info.out;
        const std::uint64_t height = std::stoull(info.out.substr(at + 16));
        EXPECT_GE(height, last_height) << "run " << runs;
        EXPECT_LE(height, kStart + kAppends) << "run " << runs;
        last_height = height;
    }
    EXPECT_EQ(*appender_status, 0) << appender.text(Stream::err);
    EXPECT_EQ(last_height, kStart + kAppends);
    std::printf("%d runs of info beside the appends\n", runs);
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

// Two nodes whose data directories reach one chain file, one of them through
// a symbolic link: whichever starts second stops with the data-directory
// status, and the file is written by one node only.
TEST(ChainFileLock, ASecondNodeReachingTheSameChainFileThroughALinkStops) {
    TempDir dir;
    const fs::path real_dir = dir / "real";
    const fs::path linked_dir = dir / "linked";
    fs::create_directories(real_dir);
    fs::create_directories(linked_dir);
    fs::create_symlink(real_dir / "chain.json", linked_dir / "chain.json");
    zlt_test::write_file(real_dir / "chain.json", zlt_core::to_json_pretty(zlt_test::chain_5()));

    {
        NodeProcess first(node_on(real_dir));
        ASSERT_TRUE(first.wait_for_line(Stream::out, "Running in sync-only mode"));
        const auto second = zlt_test::run_node(node_on(linked_dir));
        EXPECT_EQ(second.status, 101);
        EXPECT_EQ(second.err,
                  "chain file " + (linked_dir / "chain.json").string() + " is in use by another zeltad process\n");
        EXPECT_EQ(second.out.find("Loaded chain"), std::string::npos) << second.out;
    }
    NodeProcess first(node_on(linked_dir));
    ASSERT_TRUE(first.wait_for_line(Stream::out, "Running in sync-only mode"));
    const auto second = zlt_test::run_node(node_on(real_dir));
    EXPECT_EQ(second.status, 101);
    EXPECT_EQ(second.err, "data dir " + real_dir.string() + " is in use by another zeltad process\n");
}

// A chain file that takes long to read (here a FIFO the test writes slowly)
// does not hold up a stop: SIGTERM ends the node at once with status 0, and
// nothing is written.
TEST(StopDuringLoad, SigtermWhileTheChainIsStillBeingReadStopsAtOnce) {
    TempDir dir;
    const fs::path chain_file = dir / "chain.json";
    ASSERT_EQ(::mkfifo(chain_file.c_str(), 0600), 0);
    NodeProcess node(node_on(dir.path()));

    // Opening the write end succeeds once the node has the file open to read.
    int writer = -1;
    for (int attempt = 0; attempt < 2000 && writer < 0; ++attempt) {
        writer = ::open(chain_file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(writer, 0) << "the node never opened its chain file\n" << node.text(Stream::err);
    const std::string text = zlt_core::to_json_pretty(zlt_test::chain_5());
    EXPECT_EQ(::write(writer, text.data(), text.size() / 2), static_cast<ssize_t>(text.size() / 2));

    ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
    EXPECT_EQ(node.wait_exit(20s), 0) << node.text(Stream::err);
    ::close(writer);
    const auto lines = node.lines(Stream::out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Stopped while loading the chain");
    EXPECT_EQ(node.text(Stream::out).find("Loaded chain"), std::string::npos);
    EXPECT_EQ(node.text(Stream::err), "");
    EXPECT_EQ(zlt_test::names_in(dir.path()), std::vector<std::string>{"chain.json"});
}

}  // namespace
}  // namespace zlt_node
