// The real zeltad binary: command line, start-up, info, the chain file on
// disk and one live mining run.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/console_format.hpp"
#include "storage/chain_reading.hpp"
#include "support/node_process.hpp"
#include "support/test_support.hpp"
#include "zlt_core/hashing.hpp"

namespace zlt_node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zlt_test::NodeOptions;
using zlt_test::NodeProcess;
using zlt_test::run_zeltad;
using zlt_test::Stream;
using zlt_test::TempDir;

using Lines = std::vector<std::string>;

// A block costs 256 hashes on average but may take several times that, on a
// machine that may be busy with other work.
constexpr auto kMiningTimeout = 300s;

// Port 0: the listeners take any free port, so tests never collide, and the
// start-up lines show the same binds on every run.
NodeOptions quiet_node(const fs::path& data_dir, bool mining) {
    // Only these four fields are named, so every other NodeOptions field keeps its default; tests
    // then set peers, extra arguments or spawn options on the returned copy.
    return {.data_dir = data_dir,
            .mining = mining,
            .p2p_bind = zlt_test::kAnyLoopbackPort,
            .rpc_bind = zlt_test::kAnyLoopbackPort};
}

// The nine stdout lines a starting node prints, ending with a blank line. The flag is the inverse
// of quiet_node's: quiet_node(dir, false) pairs with startup_lines(dir, true), giving "Sync-only
// (no mining): true". The binds are fixed at port 0 because quiet_node always asks for any
// loopback port, and the default coinbase is the address printed when no --coinbase-address is
// given.
Lines startup_lines(const fs::path& data_dir, bool no_mining,
                    const std::string& coinbase = "zlt1devminer0000000000000000000000000000") {
    return {"Starting Zelta (ZLT) node...",
            "Ticker: ZLT",
            "Target block time: 10 seconds",
            "Data dir: " + data_dir.string(),
            "P2P bind: 127.0.0.1:0",
            "RPC bind: 127.0.0.1:0",
            "Coinbase address: " + coinbase,
            std::string("Sync-only (no mining): ") + (no_mining ? "true" : "false"),
            ""};
}

Lines info_lines(const std::string& data_dir, std::uint64_t height, std::uint64_t total) {
    return {"Zelta (ZLT) node",
            "Ticker: ZLT",
            "Target block time: 10 seconds",
            "Data dir: " + data_dir,
            "P2P bind: 0.0.0.0:4000",
            "RPC bind: 0.0.0.0:4001",
            "Current height: " + std::to_string(height),
            "Total mined reward: " + std::to_string(total) + " ZLT"};
}

// Splits on line feeds and keeps a last piece that has none: "a\n\nb\n" gives {"a", "", "b"}, and
// empty text gives no lines. Keeping inner empty pieces is what lets the blank last line of
// startup_lines match.
Lines split_lines(const std::string& text) {
    Lines lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Never grows the list: when the node printed fewer lines than asked, all of them are returned and
// the comparison shows what is missing.
Lines first_lines(const zlt_test::ChildProcess& node, std::size_t count) {
    Lines lines = node.lines(Stream::out);
    lines.resize(std::min(lines.size(), count));
    return lines;
}

// Empty text fails, so a suffix with no characters never counts as matching the class.
bool all_of_class(std::string_view text, std::string_view allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// "[xx, xx, ...]" with 32 bytes as two lower-case hex digits each.
bool is_byte_list(std::string_view text) {
    // 32 digit pairs take 64 characters, 31 ", " separators take 62 and the brackets 2, so exactly
    // 128. Byte i's digits sit at 1 + 4i and its separator at 3 + 4i; for i = 0 those are
    // positions 1-2 and 3-4, with the next byte at 5.
    if (text.size() != 128 || text.front() != '[' || text.back() != ']') return false;
    for (std::size_t i = 0; i < 32; ++i) {
        if (!all_of_class(text.substr(1 + 4 * i, 2), "0123456789abcdef")) return false;
        if (i < 31 && text.substr(3 + 4 * i, 2) != ", ") return false;
    }
    return true;
}

// A five-block chain whose blocks were mined once and committed.
void install_fixture_chain(const fs::path& data_dir) {
    // Missing parents are created first; copy_file with default options throws if chain.json
    // already exists, so each data dir gets the fixture once.
    fs::create_directories(data_dir);
    fs::copy_file(zlt_test::fixture_path("chain_5.json"), data_dir / "chain.json");
}

TEST(NodeE2E, FirstStartWithoutMiningCreatesTheDirectoryButNoChainFile) {
    TempDir dir;
    // Two levels below the temporary directory, so the node must create the parents as well as the
    // data dir.
    const fs::path data_dir = dir / "nested" / "data";
    NodeProcess node(quiet_node(data_dir, false));
    // The ten lines checked below come before this one, so once it has arrived they have all been
    // captured.
    ASSERT_TRUE(node.wait_for_line(Stream::out, "Running in sync-only mode (no mining loop)."));

    Lines expected = startup_lines(data_dir, true);
    expected.push_back("Loaded chain at height 0 (total_mined: 0 ZLT)");
    EXPECT_EQ(first_lines(node, expected.size()), expected);
    EXPECT_TRUE(fs::is_directory(data_dir));
    // The directory exists but is empty: without mining nothing is saved.
    EXPECT_TRUE(zlt_test::names_in(data_dir).empty()) << "no chain file without a mined block";
    // With no peers configured the node prints no peer list at all.
    EXPECT_EQ(node.text(Stream::out).find("Configured peers"), std::string::npos);
    EXPECT_EQ(node.text(Stream::err), "");

    // The broken-pipe signal is ignored from the start (bit 13 of the mask).
    std::ifstream status("/proc/" + std::to_string(node.pid()) + "/status");
    std::string line;
    // Scans to the SigIgn entry; if the file ends first, line no longer starts with the key and
    // the assert below stops the test.
    while (std::getline(status, line) && !line.starts_with("SigIgn:")) {
    }
    ASSERT_TRUE(line.starts_with("SigIgn:"));
    // substr(7) drops "SigIgn:" and stoull skips the whitespace before the hex mask; signal n is
    // bit n - 1, hence the shift by 12.
    EXPECT_TRUE(std::stoull(line.substr(7), nullptr, 16) & (1ull << (13 - 1))) << line;
}

TEST(NodeE2E, RestartLoadsTheSavedChainThroughALinkedDataDirectory) {
    TempDir dir;
    install_fixture_chain(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    NodeProcess node(quiet_node(dir / "linked", false));
    ASSERT_TRUE(node.wait_for_line(Stream::out, "Running in sync-only mode (no mining loop)."));
    // Index 9 is the line right after the nine start-up lines; 36000 equals five blocks at the
    // 7200 ZLT reward seen in the mining run below.
    EXPECT_EQ(node.lines(Stream::out).at(9), "Loaded chain at height 5 (total_mined: 36000 ZLT)");
    // Loading through the link leaves it a link, and the real directory gains no files.
    EXPECT_TRUE(fs::is_symlink(dir / "linked"));
    EXPECT_EQ(zlt_test::names_in(dir / "real"), Lines{"chain.json"});
}

TEST(NodeE2E, ConfiguredPeersAreListedInOrderWithEscapes) {
    TempDir dir;
    // Every odd character sits in the port, so no address is ever looked up.
    const Lines peers = {"127.0.0.1:1", "127.0.0.1:\"q\"\\", "127.0.0.1:\t\n\xE2\x80\x8B\xC3\xA9"};
    NodeOptions options = quiet_node(dir / "data", false);
    options.peers = peers;
    NodeProcess node(options);
    const auto line = node.wait_for_line(Stream::out, "Configured peers: ");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line,
              "Configured peers: [\"127.0.0.1:1\", \"127.0.0.1:\\\"q\\\"\\\\\", "
              "\"127.0.0.1:\\t\\n\\u{200b}\xC3\xA9\"]");
    EXPECT_TRUE(node.wait_for_line(Stream::out, "Running in sync-only mode (no mining loop)."));
}

TEST(NodeE2E, CorruptChainFileIsMovedAsideAtStart) {
    TempDir dir;
    const fs::path data_dir = dir / "data";
    fs::create_directory(data_dir);
    zlt_test::write_file(data_dir / "chain.json", "{\"blocks\": [");
    NodeProcess node(quiet_node(data_dir, false));
    // The message names the old path, checked here, and the new one, checked further down.
    const auto problem = node.wait_for_line(Stream::err, "moved it to");
    ASSERT_TRUE(problem.has_value()) << node.text(Stream::err);
    EXPECT_NE(problem->find((data_dir / "chain.json").string()), std::string::npos) << *problem;
    // After moving the file aside the node starts from an empty chain.
    EXPECT_TRUE(node.wait_for_line(Stream::out, "Loaded chain at height 0 (total_mined: 0 ZLT)"));

    const Lines names = zlt_test::names_in(data_dir);
    // Only the moved file remains: nothing is mined, so no new chain.json is written.
    ASSERT_EQ(names.size(), 1u);
    const std::string_view prefix = "chain.json.corrupt-";
    ASSERT_TRUE(names[0].starts_with(prefix)) << names[0];
    // The suffix must be one or more digits; all_of_class rejects an empty one.
    EXPECT_TRUE(all_of_class(names[0].substr(prefix.size()), "0123456789")) << names[0];
    EXPECT_NE(problem->find((data_dir / names[0]).string()), std::string::npos) << *problem;
    // The file is renamed with its bytes untouched.
    EXPECT_EQ(zlt_test::read_file(data_dir / names[0]), "{\"blocks\": [");
}

TEST(NodeE2E, DataDirThatIsAFileStopsTheNode) {
    TempDir dir;
    zlt_test::write_file(dir / "file", "x");
    // Both the file itself and a path beneath it fail the same way, with error 20.
    for (const fs::path& data_dir : {dir / "file", dir / "file" / "sub"}) {
        const auto result = zlt_test::run_node(quiet_node(data_dir, true));
        EXPECT_EQ(result.status, 101);
        // The start-up lines are printed before the failure; mining is on here, so the sync-only
        // line reads false.
        EXPECT_EQ(split_lines(result.out), startup_lines(data_dir, false));
        EXPECT_EQ(result.err, "failed to create data dir " + data_dir.string() + ": Not a directory (os error 20)\n");
    }
    // Neither run created anything next to the file.
    EXPECT_EQ(zlt_test::names_in(dir.path()), Lines{"file"});
}

TEST(NodeE2E, InfoOnAMissingDirectoryCreatesNothing) {
    TempDir dir;
    const fs::path data_dir = dir / "missing";
    // info only reads: it prints zeros for a missing directory and does not create it.
    const auto result = run_zeltad({"--data-dir", data_dir.string(), "info"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(split_lines(result.out), info_lines(data_dir.string(), 0, 0));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(zlt_test::names_in(dir.path()).empty());
}

TEST(NodeE2E, InfoSummarisesASavedChain) {
    TempDir dir;
    install_fixture_chain(dir / "data");
    const auto before = zlt_test::read_file(dir / "data" / "chain.json");
    // info accepts a coinbase address but prints no coinbase line, and leaves the chain file byte
    // for byte the same.
    const auto result = run_zeltad({"--data-dir", (dir / "data").string(), "--coinbase-address", "x", "info"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(split_lines(result.out), info_lines((dir / "data").string(), 5, 36000));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(zlt_test::read_file(dir / "data" / "chain.json"), before);
}

TEST(NodeE2E, InfoIgnoresTheMiningOptions) {
    TempDir dir;
    install_fixture_chain(dir / "data");
    const auto result =
        run_zeltad({"--data-dir", (dir / "data").string(), "--mining-threads", "1", "--randomx-mode", "fast", "info"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(split_lines(result.out), info_lines((dir / "data").string(), 5, 36000));
    EXPECT_EQ(result.err, "");
}

TEST(NodeE2E, InfoOnACorruptFileReportsItAndLeavesItAlone) {
    TempDir dir;
    const fs::path data_dir = dir / "data";
    fs::create_directory(data_dir);
    // An empty object, an empty block list and text that is not JSON are each refused by info.
    const std::vector<std::string> contents = {"{}", "{\"blocks\": []}", "garbage"};
    for (const std::string& content : contents) {
        zlt_test::write_file(data_dir / "chain.json", content);
        const auto result = run_zeltad({"--data-dir", data_dir.string(), "info"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(split_lines(result.out), info_lines(data_dir.string(), 0, 0));
        // Each refusal is one stderr line naming the file, yet the status is 0 and the summary
        // shows height 0.
        EXPECT_TRUE(result.err.starts_with("Chain file " + (data_dir / "chain.json").string() + " cannot be used ("))
            << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        // Unlike a starting node, info neither moves the bad file aside nor rewrites it.
        EXPECT_EQ(zlt_test::names_in(data_dir), Lines{"chain.json"});
        EXPECT_EQ(zlt_test::read_file(data_dir / "chain.json"), content);
    }
}

TEST(NodeE2E, EmptyDataDirMeansTheWorkingDirectory) {
    TempDir dir;
    install_fixture_chain(dir.path());
    // An empty value after "=" is accepted; the chain is then read from the working directory, as
    // height 5 shows, and the data dir line is empty.
    const auto result = run_zeltad({"--data-dir=", "info"}, {.working_directory = dir.path(), .extra_environment = {}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(split_lines(result.out), info_lines("", 5, 36000));
}

TEST(NodeE2E, EnvironmentVariablesChangeNothing) {
    TempDir dir;
    // None of these variables has any effect: both data-dir names, NO_MINING and P2P_BIND are
    // ignored.
    const zlt_test::SpawnOptions options{
        .working_directory = dir.path(),
        .extra_environment = {"DATA_DIR=" + (dir / "elsewhere").string(), "NO_MINING=true",
                              "ZELTAD_DATA_DIR=" + (dir / "elsewhere").string(), "P2P_BIND=127.0.0.1:1"}};
    const auto info = run_zeltad({"info"}, options);
    EXPECT_EQ(split_lines(info.out), info_lines("./data", 0, 0));

    NodeOptions node_options = quiet_node({}, true);
    node_options.default_data_dir = true;
    node_options.spawn = options;
    NodeProcess node(node_options);
    // Waiting for this line shows start-up is done before the kill.
    ASSERT_TRUE(node.wait_for_line(Stream::out, "Loaded chain at height 0"));
    node.kill();
    // The start-up lines show ./data, mining on despite NO_MINING=true, and the port-0 binds
    // despite P2P_BIND.
    EXPECT_EQ(first_lines(node, 9), startup_lines("./data", false));
    // Only the default data directory appears in the working directory; the environment's path was
    // not used.
    EXPECT_EQ(zlt_test::names_in(dir.path()), Lines{"data"});
}

TEST(NodeE2E, UsageErrorsExitWithStatusTwo) {
    // Unknown options, stray or misplaced arguments, a missing value, a value on a flag, repeats,
    // a peer that is not valid UTF-8, and out-of-range numbers or modes.
    const std::vector<Lines> cases = {
        {"--bogus"},
        {"positional"},
        {"info", "--data-dir", "/tmp"},
        {"info", "extra"},
        {"--data-dir"},
        {"--no-mining=true"},
        {"--no-mining", "--no-mining"},
        {"--data-dir", "a", "--data-dir", "b"},
        {"--peer", "\xC3\x28"},
        {"-x"},
        {"--"},
        {"--mining-threads", "0"},
        {"--mining-threads", "x"},
        {"--randomx-mode", "medium"},
    };
    for (const Lines& arguments : cases) {
        const auto result = run_zeltad(arguments);
        // The first argument labels a failing case.
        EXPECT_EQ(result.status, 2) << arguments[0];
        EXPECT_EQ(result.out, "") << arguments[0];
        EXPECT_TRUE(result.err.starts_with("error: ")) << result.err;
        // Each error is followed by the usage text on stderr, while stdout stays empty.
        EXPECT_NE(result.err.find("\nUsage: zeltad [OPTIONS] [COMMAND]\n"), std::string::npos) << result.err;
    }
}

TEST(NodeE2E, HelpAndVersionGoToStandardOutput) {
    const auto version = run_zeltad({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "zeltad 0.1.0\n");
    EXPECT_EQ(version.err, "");

    // Both flags and the help subcommand print the same help text.
    for (const Lines& arguments : {Lines{"--help"}, Lines{"-h"}, Lines{"help"}}) {
        const auto help = run_zeltad(arguments);
        EXPECT_EQ(help.status, 0);
        EXPECT_TRUE(help.out.starts_with("Zelta (ZLT) full node\n\nUsage: zeltad [OPTIONS] [COMMAND]\n")) << help.out;
        EXPECT_TRUE(help.out.ends_with("Print version\n")) << help.out;
        EXPECT_EQ(help.err, "");
    }
    const auto info_help = run_zeltad({"info", "--help"});
    EXPECT_EQ(info_help.status, 0);
    EXPECT_TRUE(info_help.out.starts_with("Show basic node / chain info and exit\n")) << info_help.out;
}

// The one live mining run. The chain path starts out as a directory, so the
// first save fails; once it is gone, the next save writes the whole chain.
TEST(NodeE2E, MiningReportsEachBlockAndSurvivesAFailedSave) {
    TempDir dir;
    const fs::path data_dir = dir / "data";
    // A directory where the chain file belongs makes the first save fail with error 21.
    fs::create_directories(data_dir / "chain.json");
    NodeOptions options = quiet_node(data_dir, true);
    options.extra_arguments = {"--coinbase-address", "zlt1e2e"};
    NodeProcess node(options);

    const auto first = node.wait_for_line(Stream::out, "Mined block #1 ", kMiningTimeout);
    ASSERT_TRUE(first.has_value()) << node.text(Stream::err);
    // Block 1 pays 7200 ZLT, so the running total equals the reward.
    const std::string first_prefix = "Mined block #1 \xE2\x86\x92 reward: 7200 ZLT | total_mined: 7200 ZLT | hash: ";
    ASSERT_TRUE(first->starts_with(first_prefix)) << *first;
    // The rest of the line is the block hash as a byte list, kept to compare with the saved block.
    const std::string first_hash = first->substr(first_prefix.size());
    EXPECT_TRUE(is_byte_list(first_hash)) << first_hash;

    ASSERT_TRUE(node.wait_for_line(Stream::err, "Error saving chain: Is a directory (os error 21)"))
        << node.text(Stream::err);
    // The directory is empty, so remove succeeds and the next save can write a file here.
    fs::remove(data_dir / "chain.json");

    // Mining goes on, and a later save holds every block, the unsaved one too.
    const auto second = node.wait_for_line(Stream::out, "Mined block #2 ", kMiningTimeout);
    ASSERT_TRUE(second.has_value());
    // Two blocks at 7200 each give 14400.
    EXPECT_NE(second->find("| total_mined: 14400 ZLT |"), std::string::npos) << *second;
    const auto deadline = std::chrono::steady_clock::now() + kMiningTimeout;
    // Polls every 50 ms until a save has written a regular file or the timeout passes; a timeout
    // shows up as load_chain failing below.
    while (!fs::is_regular_file(data_dir / "chain.json") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    // The save is a rename, so a file that exists is complete; kill before
    // reading so no later save races with the check below.
    node.kill();
    const auto saved = load_chain((data_dir / "chain.json").string());
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // Genesis plus at least the two blocks seen above; more may have been mined before the kill.
    ASSERT_GE(saved->blocks.size(), 3u);
    // The first block, mined before the failed save, is in the file with the hash printed at the
    // time.
    EXPECT_EQ(format_hash_bytes(zlt_core::hash_block(saved->blocks[1])), first_hash);
    // Height 0 is skipped because the mined-block lines start at #1.
    for (std::size_t height = 1; height < saved->blocks.size(); ++height) {
        const zlt_core::Block& block = saved->blocks[height];
        EXPECT_EQ(block.header.height, height);
        // For height 3, say, the line reads reward 7200 and total 21600.
        const std::string expected_line =
            fmt::format("Mined block #{} \xE2\x86\x92 reward: 7200 ZLT | total_mined: {} ZLT | hash: {}", height,
                        7200 * height, format_hash_bytes(zlt_core::hash_block(block)));
        // The node is already killed, so each saved block's line must already have been printed;
        // the short wait is only for the output to be read.
        EXPECT_TRUE(node.wait_for_line(Stream::out, expected_line, 5s)) << expected_line;
        ASSERT_EQ(block.transactions.size(), 1u);
        // The block's only transaction pays its first output to the address given with
        // --coinbase-address.
        EXPECT_EQ(block.transactions[0].outputs.at(0).address, "zlt1e2e");
    }
}

}  // namespace
}  // namespace zlt_node
