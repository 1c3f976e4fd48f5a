/*
 * Tests the chain file's storage: joining the data directory to the file name, loading a chain
 * from JSON, saving it, reading text that spans appends, and the start-up step
 * `open_chain_at_startup`. That step either loads the file, begins a new chain, sets a bad file
 * aside under a `.corrupt-` name, keeps the whole leading blocks of a damaged file, or stops. Each
 * test works in its own `TempDir`, so it can compare the exact list of names in the directory and
 * catch stray temporary or aside files. Small helpers build sample chains and read permission bits
 * and device/inode identity through `stat`. The salvage test goes on to save through `ChainFile`,
 * using the on-disk value that start-up returns, and checks that the next start loads cleanly.
 */
#include "storage/chain_reading.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "storage/chain_file.hpp"
#include "storage/startup_chain.hpp"
#include "support/ledger_samples.hpp"
#include "support/test_support.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/pretty_chain_layout.hpp"

namespace zlt_node {
namespace {

namespace fs = std::filesystem;
using zlt_core::Block;
using zlt_core::Chain;
using zlt_test::TempDir;

// A real genesis, then made-up blocks (storage verifies nothing) whose
// output script and address hold bytes that JSON must escape or list.
Chain sample_chain(std::uint64_t extra_blocks) {
    // The clock callable returns a fixed time, so the genesis block does not depend on when the
    // test runs.
    Chain chain = Chain::new_chain([] { return std::uint64_t{1'700'000'000}; });
    for (std::uint64_t height = 1; height <= extra_blocks; ++height) {
        Block block = zlt_test::samples::paying_block(height, 7200, "zlt1storage\"test\\");
        // `.at` throws if the sample block has no transaction or output, so a change in the
        // sample's shape fails loudly instead of writing out of range.
        block.transactions.at(0).outputs.at(0).script_pubkey = {0x01, 0x02, 0xff};
        chain.blocks.push_back(std::move(block));
    }
    return chain;
}

// Returns only the permission bits, so tests can compare a mode such as 0640 directly.
mode_t permission_bits(const fs::path& path) {
    struct stat status{};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits: a regular file whose `st_mode` is 0100640 gives 0640.
    return status.st_mode & 07777;
}

// Sets the file-creation mask for one test and puts the old one back.
class ScopedUmask {
public:
    // `umask` returns the mask it replaces. Capturing it here lets the destructor restore it even
    // when an ASSERT ends the test early.
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

TEST(ChainFilePath, JoinsWithOneSlash) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"./data", "./data/chain.json"},
        {"/srv/node/", "/srv/node/chain.json"},
        {"", "chain.json"},
        {"/", "/chain.json"},
        {"a//", "a//chain.json"},
        {"d i r", "d i r/chain.json"},
    };
    // The cases show that a slash is added only when the directory does not already end in one,
    // and that nothing is normalised: "a//" keeps both slashes, and an empty directory gives the
    // bare file name.
    for (const auto& [data_dir, expected] : cases) EXPECT_EQ(chain_file_path(data_dir), expected) << data_dir;
}

TEST(LoadChain, MissingFileGivesANewChainAndCreatesNothing) {
    TempDir dir;
    // One path sits in an existing directory and one in a directory that does not exist. Both must
    // load as a one-block new chain.
    for (const fs::path& path : {dir / "chain.json", dir / "missing" / "chain.json"}) {
        const auto loaded = load_chain(path.string());
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        ASSERT_EQ(loaded->blocks.size(), 1u);
        EXPECT_EQ(loaded->blocks[0].header.height, 0u);
    }
    // An empty directory listing shows that loading created neither the file nor the missing
    // directory.
    EXPECT_TRUE(zlt_test::names_in(dir.path()).empty());
}

TEST(LoadChain, DanglingLinkCountsAsMissing) {
    TempDir dir;
    // The link points at a target that does not exist. Loading treats it as a missing file and
    // must not create the target.
    fs::create_symlink(dir / "nowhere.json", dir / "chain.json");
    const auto loaded = load_chain((dir / "chain.json").string());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->blocks.size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "nowhere.json"));
}

TEST(SaveChain, SavedChainLoadsBackEqual) {
    TempDir dir;
    const std::string path = (dir / "chain.json").string();
    const Chain chain = sample_chain(3);
    ASSERT_TRUE(save_chain(path, chain).has_value());
    const auto loaded = load_chain(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, chain);
    // Beyond equal chains, the bytes on disk must be exactly the pretty layout.
    EXPECT_EQ(zlt_test::read_file(path), zlt_core::to_json_pretty(chain));
}

TEST(SaveChain, ReplacesALongerFileCompletely) {
    TempDir dir;
    const std::string path = (dir / "chain.json").string();
    ASSERT_TRUE(save_chain(path, sample_chain(5)).has_value());
    const Chain shorter = sample_chain(1);
    ASSERT_TRUE(save_chain(path, shorter).has_value());
    // Exact equality catches a save that overwrote in place without truncating, which would leave
    // the tail of the longer six-block text behind.
    EXPECT_EQ(zlt_test::read_file(path), zlt_core::to_json_pretty(shorter));
    EXPECT_EQ(zlt_test::names_in(dir.path()), std::vector<std::string>{"chain.json"}) << "no temporary file is left";
}

TEST(SaveChain, OneBlockChainLayout) {
    TempDir dir;
    const std::string path = (dir / "chain.json").string();
    ASSERT_TRUE(save_chain(path, sample_chain(0)).has_value());
    const std::string text = zlt_test::read_file(path);
    EXPECT_TRUE(text.starts_with("{\n  \"blocks\": [\n")) << text.substr(0, 40);
    // The closing `\n  ]\n}` is six bytes, and the file stops right after it.
    EXPECT_TRUE(text.ends_with("\n  ]\n}")) << "no line break after the final brace";
    // The zero previous-block hash of the genesis block: one number per line.
    EXPECT_NE(text.find("\"prev_block_hash\": [\n" +
                        [] {
                            std::string zeros;
                            // Thirty-one lines of `0,`, each indented ten spaces. The array's last
                            // number has no comma, so it is left out of the match.
                            for (int i = 0; i < 31; ++i) zeros += "          0,\n";
                            return zeros;
                        }()),
              std::string::npos);
}

TEST(LoadChain, CompactTextLoadsTheSameChain) {
    TempDir dir;
    const Chain chain = sample_chain(2);
    // Compact JSON followed by a space, a newline and a tab: surrounding whitespace is accepted,
    // and the layout need not be the pretty one.
    zlt_test::write_file(dir / "chain.json", zlt_core::to_json_compact(chain) + " \n\t");
    const auto loaded = load_chain((dir / "chain.json").string());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, chain);
}

TEST(LoadChain, RefusesFilesThatHoldNoChain) {
    const std::string valid = zlt_core::to_json_compact(sample_chain(1));
    // An empty expected error only requires some message. Only the chain with an empty block list
    // has a fixed text. Trailing data after a valid chain, a half-cut chain and bytes that are not
    // UTF-8 are all refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"{}", ""},
        {"   ", ""},
        {"not json", ""},
        {valid + "x", ""},
        {valid + "{}", ""},
        {valid.substr(0, valid.size() / 2), ""},
        {"{\"blocks\": []}", "chain file holds no block"},
        {"\xFF\xFE", ""},
    };
    TempDir dir;
    const fs::path path = dir / "chain.json";
    for (const auto& [content, expected_error] : cases) {
        zlt_test::write_file(path, content);
        const auto loaded = load_chain(path.string());
        ASSERT_FALSE(loaded.has_value()) << '"' << content << '"';
        EXPECT_FALSE(loaded.error().empty());
        if (!expected_error.empty()) {
            EXPECT_EQ(loaded.error(), expected_error);
        }
        // After each failed load, the file's bytes are compared with what was written.
        EXPECT_EQ(zlt_test::read_file(path), content) << "loading never changes the file";
    }
}

TEST(LoadChain, DirectoryAtThePathIsAnErrorWithTheSystemReason) {
    TempDir dir;
    fs::create_directory(dir / "chain.json");
    const auto loaded = load_chain((dir / "chain.json").string());
    ASSERT_FALSE(loaded.has_value());
    // The error is the system message followed by the errno in "(os error N)" form; 21 is EISDIR
    // on Linux.
    EXPECT_EQ(loaded.error(), "Is a directory (os error 21)");
}

// Bytes read while a node appended block after block: each read() may see
// a later file than the one before, so the text is one file's start and a
// later file's rest. The chain is the one whose closing comes first.
TEST(ChainReadAcrossAppends, IsTheChainUpToTheFirstClosing) {
    const auto text_of = [](std::uint64_t mined) {
        return zlt_core::to_json_pretty(zlt_test::samples::mined_like_chain(mined));
    };
    // The pretty texts of mined-like chains of 3, 4 and 5 blocks. Each shorter text is a prefix of
    // the longer ones up to its closing.
    const std::string three = text_of(3), four = text_of(4), five = text_of(5);
    const std::size_t genesis_height = three.find("\"height\": 0");
    ASSERT_NE(genesis_height, std::string::npos);
    std::string bad_first_block = three;
    // `find` gives the position of the opening quote of `"height"`. Overwriting it with X breaks
    // the genesis block inside the three-block part.
    bad_first_block[genesis_height] = 'X';
    struct Case {
        std::string name;
        std::string text;
        std::optional<Chain> chain;
    };
    // In the first two cases the first closing is the shorter file's own, so that chain is
    // expected. A single whole file yields no chain. Dropping the six-byte closing and starting a
    // new block leaves no closing at all.
    const Case cases[] = {
        {"three blocks read, then the file of five", three + five.substr(three.size()),
         zlt_test::samples::mined_like_chain(3)},
        {"four blocks read, then the file of five", four + five.substr(four.size()),
         zlt_test::samples::mined_like_chain(4)},
        {"a whole file: nothing read after it", five, std::nullopt},
        {"an append under way: no closing yet", three.substr(0, three.size() - 6) + ",\n    {\n", std::nullopt},
        {"a broken block before the closing", bad_first_block + five.substr(three.size()), std::nullopt},
    };
    // The comparison is on `std::optional<Chain>`, so the cases expecting `std::nullopt` also
    // check that nothing is returned.
    for (const auto& [name, text, chain] : cases) EXPECT_EQ(chain_read_across_appends(text), chain) << name;
}

TEST(SaveChain, MissingDirectoryFailsAndIsNotCreated) {
    TempDir dir;
    // The parent directory does not exist. Save fails with ENOENT (os error 2) and, as the listing
    // shows, creates no directory.
    const auto saved = save_chain((dir / "missing" / "chain.json").string(), sample_chain(1));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(zlt_test::names_in(dir.path()).empty());
}

TEST(SaveChain, DirectoryAtThePathFailsAndNothingChanges) {
    TempDir dir;
    fs::create_directory(dir / "chain.json");
    // A file inside the directory shows whether the save removed or replaced the directory. It
    // must still read "kept".
    zlt_test::write_file(dir / "chain.json" / "inside", "kept");
    const auto saved = save_chain((dir / "chain.json").string(), sample_chain(1));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
    EXPECT_EQ(zlt_test::names_in(dir.path()), std::vector<std::string>{"chain.json"}) << "no temporary file is left";
    EXPECT_EQ(zlt_test::read_file(dir / "chain.json" / "inside"), "kept");
}

TEST(SaveChain, NewFileGetsTheCreationModeLessTheMask) {
    TempDir dir;
    // With mask 027, group write and every bit for others are cleared. The expected 0640 is what
    // remains of the creation mode.
    ScopedUmask mask(027);
    ASSERT_TRUE(save_chain((dir / "chain.json").string(), sample_chain(0)).has_value());
    EXPECT_EQ(permission_bits(dir / "chain.json"), 0640u);
}

TEST(SaveChain, ExistingFileKeepsItsPermissions) {
    TempDir dir;
    ScopedUmask mask(022);
    const fs::path path = dir / "chain.json";
    zlt_test::write_file(path, "old");
    // The mask 022 would clear the group write in 0664, so getting 0664 back shows the mode is
    // carried over rather than made anew. 0440 also shows that a file without owner write can
    // still be saved.
    for (const mode_t mode : {0600u, 0664u, 0440u}) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_TRUE(save_chain(path.string(), sample_chain(1)).has_value());
        EXPECT_EQ(permission_bits(path), mode);
    }
}

TEST(SaveChain, LinkedChainFileStaysALink) {
    TempDir dir;
    fs::create_directory(dir / "elsewhere");
    zlt_test::write_file(dir / "elsewhere" / "real.json", "old");
    // `chain.json` is a link into another directory. The save must write the target's content,
    // keep the link, and leave no temporary file beside the target.
    fs::create_symlink(dir / "elsewhere" / "real.json", dir / "chain.json");
    const Chain chain = sample_chain(2);
    ASSERT_TRUE(save_chain((dir / "chain.json").string(), chain).has_value());
    EXPECT_TRUE(fs::is_symlink(dir / "chain.json"));
    EXPECT_EQ(zlt_test::read_file(dir / "elsewhere" / "real.json"), zlt_core::to_json_pretty(chain));
    EXPECT_EQ(zlt_test::names_in(dir / "elsewhere"), std::vector<std::string>{"real.json"});
}

TEST(OpenChainAtStartup, UsableOrMissingFileIsLoadedWithoutAProblem) {
    TempDir dir;
    const std::string path = (dir / "chain.json").string();
    // The number passed here appears in the names of set-aside files, as the `corrupt-1234` names
    // in later tests show.
    const auto fresh = open_chain_at_startup(path, 1234);
    EXPECT_TRUE(fresh.repairs.empty());
    // `outcome` is a `std::variant`; `get_if` gives null when another alternative is held, and the
    // assertion catches that.
    const auto* new_chain = std::get_if<StartupChain::NewChain>(&fresh.outcome);
    ASSERT_NE(new_chain, nullptr);
    // Nothing was at the path, so nothing is reported as left in place.
    EXPECT_FALSE(new_chain->left_in_place.has_value());
    EXPECT_EQ(new_chain->chain.blocks.size(), 1u);

    const Chain chain = sample_chain(4);
    ASSERT_TRUE(save_chain(path, chain).has_value());
    const auto loaded = open_chain_at_startup(path, 1234);
    EXPECT_TRUE(loaded.repairs.empty());
    const auto* file = std::get_if<StartupChain::Loaded>(&loaded.outcome);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->chain, chain);
}

TEST(OpenChainAtStartup, CorruptFileIsMovedAsideNeverOverwritingAnEarlierOne) {
    TempDir dir;
    const std::string path = (dir / "chain.json").string();
    // The same number is used every round, so the second and third set-asides must take `-1` and
    // `-2` rather than overwrite the earlier file. Valid JSON with an empty block list also counts
    // as corrupt.
    const std::vector<std::pair<std::string, std::string>> rounds = {
        {"{\"blocks\": [", "chain.json.corrupt-1234"},
        {"{}", "chain.json.corrupt-1234-1"},
        {"{\"blocks\": []}", "chain.json.corrupt-1234-2"},
    };
    for (const auto& [content, aside] : rounds) {
        zlt_test::write_file(path, content);
        const auto startup = open_chain_at_startup(path, 1234);
        const auto* set_aside = std::get_if<StartupChain::FileSetAside>(&startup.outcome);
        ASSERT_NE(set_aside, nullptr);
        // The reported line names both the original path and the name the file was moved to.
        EXPECT_NE(set_aside->line.find(path), std::string::npos) << set_aside->line;
        EXPECT_NE(set_aside->line.find((dir / aside).string()), std::string::npos) << set_aside->line;
        EXPECT_EQ(set_aside->chain.blocks.size(), 1u);
        // The file is moved, not copied: nothing remains at the chain path.
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(zlt_test::read_file(dir / aside), content);
    }
    const auto last = open_chain_at_startup(path, 1234);
    // After three set-asides no chain file exists, so the start gives a new chain and ignores the
    // `.corrupt-` files.
    EXPECT_TRUE(std::holds_alternative<StartupChain::NewChain>(last.outcome)) << "the moved files are not read again";
}

TEST(OpenChainAtStartup, DirectoryInTheWayIsLeftInPlace) {
    TempDir dir;
    fs::create_directory(dir / "chain.json");
    // A directory cannot be moved aside like a file. The node begins a new chain, keeps the
    // directory, and reports the system reason in `left_in_place`.
    const auto startup = open_chain_at_startup((dir / "chain.json").string(), 99);
    const auto* new_chain = std::get_if<StartupChain::NewChain>(&startup.outcome);
    ASSERT_NE(new_chain, nullptr);
    ASSERT_TRUE(new_chain->left_in_place.has_value());
    EXPECT_NE(new_chain->left_in_place->find("Is a directory (os error 21)"), std::string::npos)
        << *new_chain->left_in_place;
    EXPECT_TRUE(fs::is_directory(dir / "chain.json"));
    EXPECT_EQ(zlt_test::names_in(dir.path()), std::vector<std::string>{"chain.json"});
}

// Saves cut short by a crash leave their temporary files behind; the next
// start removes them (and only them) with one line.
TEST(OpenChainAtStartup, RemovesTemporaryFilesOfEarlierSavesOfItsChainFile) {
    TempDir dir;
    const std::string path = (dir / "chain.json").string();
    const Chain chain = sample_chain(2);
    ASSERT_TRUE(save_chain(path, chain).has_value());
    // Both names are the chain file's name followed by `tmp-`, a number, a dash and a number.
    for (const std::string name : {"chain.json.tmp-123-1", "chain.json.tmp-99999-42"}) {
        zlt_test::write_file(dir / name, "half a cha");
    }
    // Each kept name differs from that shape in one way: a corrupt suffix, an empty or non-numeric
    // or single number after `tmp-`, or another file's name.
    const std::vector<std::string> kept = {"chain.json.corrupt-5", "chain.json.tmp-", "chain.json.tmp-1-x",
                                           "chain.json.tmp-12",    "notes.tmp-1-1",   "other.json.tmp-1-1"};
    for (const std::string& name : kept) zlt_test::write_file(dir / name, "keep");

    const auto startup = open_chain_at_startup(path, 1234);
    // Both removals are reported together in a single line that names the chain path.
    EXPECT_EQ(startup.repairs,
              std::vector<std::string>{"Removed 2 temporary files left by interrupted saves of " + path});
    const auto* loaded = std::get_if<StartupChain::Loaded>(&startup.outcome);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->chain, chain);
    std::vector<std::string> expected = kept;
    expected.push_back("chain.json");
    // Sorted so that it matches the order in which `names_in` lists the directory.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(zlt_test::names_in(dir.path()), expected);

    // A second start finds nothing to remove, so it reports no repairs.
    EXPECT_TRUE(open_chain_at_startup(path, 1234).repairs.empty()) << "nothing left to remove";
}

// What interrupted saves left is counted in one line: the temporary files
// and an undo record cut short while it was written (the file untouched). A
// record that is no record of an append is set aside with a line of its own
// and is not counted among them.
TEST(OpenChainAtStartup, CountsARecordCutShortWithTheTemporaryFilesAndNoOtherRecord) {
    struct Case {
        std::string name;
        std::string record;
        std::function<std::vector<std::string>(const std::string& path)> repairs;
    };
    const std::vector<Case> cases = {
        {"cut short", "zeltad append undo: device=1",
         [](const std::string& path) {
             return std::vector<std::string>{"Removed 2 temporary files left by interrupted saves of " + path};
         }},
        {"no record", "zeltad append undo: length=5\n",
         [](const std::string& path) {
             return std::vector<std::string>{"Undo record " + path + ".undo does not match chain file " + path +
                                                 " (it is not a whole record); moved it to " + path +
                                                 ".undo.unmatched-1234 and left the chain file as it is",
                                             "Removed 1 temporary file left by interrupted saves of " + path};
         }},
    };
    for (const auto& [name, record, repairs] : cases) {
        // Each case runs in a fresh directory, and the trace names the case in any failure.
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string path = (dir / "chain.json").string();
        const Chain chain = sample_chain(2);
        ASSERT_TRUE(save_chain(path, chain).has_value());
        zlt_test::write_file(dir / "chain.json.tmp-123-1", "half a cha");
        zlt_test::write_file(dir / "chain.json.undo", record);

        const auto startup = open_chain_at_startup(path, 1234);
        EXPECT_EQ(startup.repairs, repairs(path));
        const auto* loaded = std::get_if<StartupChain::Loaded>(&startup.outcome);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->chain, chain);
    }
}

// When a corrupt file cannot be renamed (here every name it could take is
// already used), a new chain would replace it at its first save: the node
// must stop instead, and the file stays as it is.
TEST(OpenChainAtStartup, StopsOnACorruptFileThatCannotBeSetAside) {
    TempDir dir;
    const std::string path = (dir / "chain.json").string();
    zlt_test::write_file(path, "{\"blocks\": [");
    zlt_test::write_file(dir / "chain.json.corrupt-77", "earlier");
    // The unnumbered name and suffixes 1 through 1000 are all occupied, leaving no free name for
    // the set-aside.
    for (int suffix = 1; suffix <= 1000; ++suffix) {
        zlt_test::write_file(dir / ("chain.json.corrupt-77-" + std::to_string(suffix)), "earlier");
    }
    const auto startup = open_chain_at_startup(path, 77);
    const auto* stop = std::get_if<StartupChain::Stop>(&startup.outcome);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->status, zlt_core::ExitStatus::cannot_start);
    // Column 13 is just past the twelve bytes of `{"blocks": [`, where the text ends. Error 17 is
    // EEXIST.
    EXPECT_EQ(stop->line, "Chain file " + path +
                              " cannot be used (Invalid value. at line 1 column 13) and could not be "
                              "moved aside (File exists (os error 17)); not starting, so that it is not "
                              "overwritten");
    // The file must be untouched, so no later save can overwrite it.
    EXPECT_EQ(zlt_test::read_file(path), "{\"blocks\": [");
}

// The first `blocks` blocks of `chain`.
Chain prefix_of(const Chain& chain, std::size_t blocks) {
    Chain prefix;
    // `blocks` must not exceed `chain.blocks.size()`. The prefix holds only blocks, built in a
    // default `Chain`.
    prefix.blocks.assign(chain.blocks.begin(), chain.blocks.begin() + static_cast<std::ptrdiff_t>(blocks));
    return prefix;
}

FileIdentity identity_of(const std::string& path) {
    struct stat status{};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // The device and inode pair stays the same when a file is rewritten in place, and changes when
    // a new file is renamed over it.
    return {status.st_dev, status.st_ino};
}

// A file damaged after some of its blocks: start-up and a reader keep the
// whole blocks before the damage that follow one another, the file goes
// aside unchanged, and the kept chain is a fresh file that the next save
// appends to and the next start reads without a word.
TEST(OpenChainAtStartup, ADamagedFileCostsOnlyTheBlocksFromItsDamageOn) {
    // Eight blocks, heights 0 to 7. The damage cases expect a changed link or output to be
    // noticed, so the blocks must start out consistent.
    const Chain full = zlt_test::samples::linked(zlt_test::samples::mined_like_chain(7));
    const std::string text = zlt_core::to_json_pretty(full);
    const std::string_view closing = zlt_core::pretty_chain::kClosing;
    // Where the text of block `k` (its separator first) begins.
    const auto block_at = [&](std::size_t k) {
        // The pretty text of the first k blocks matches `text` up to its closing, so its length
        // minus the closing gives block k's offset. For example, `block_at(1)` is the length of
        // the genesis-only text minus six.
        return zlt_core::to_json_pretty(prefix_of(full, k)).size() - closing.size();
    };
    // `text` with the last digit of the first number after `key` in block `k`
    // changed (a byte stays a byte).
    const auto digit_changed = [&](std::size_t k, std::string_view key) {
        std::string changed = text;
        // This finds the key at or after block k, then the first comma after that key. The byte
        // just before the comma is the last digit of the first number.
        const std::size_t at = changed.find(',', changed.find(key, block_at(k)) + key.size()) - 1;
        // Swapping 0 and 1, or writing 0 for any other digit, keeps the length, so `block_at`
        // offsets and the `text.size() - 10` cuts still line up.
        changed[at] = changed[at] == '0' ? '1' : '0';
        return changed;
    };
    const std::string unclosed = text.substr(0, text.size() - closing.size());
    struct Case {
        std::string name;
        std::string damaged;
        std::size_t kept;
    };
    // `kept` counts whole leading blocks. "cut right after block 5" ends at `block_at(6)` and
    // keeps heights 0 to 5, which is 6 blocks. A damaged link in block 5 or a bad output in block
    // 2 drops that block and everything after it.
    const std::vector<Case> cases = {
        {"a byte appended", text + "x", 8},
        {"its closing cut off", unclosed, 8},
        {"its last 10 bytes cut off", text.substr(0, text.size() - 10), 7},
        {"cut in the middle of its last block", text.substr(0, block_at(7) + 300), 7},
        {"cut right after block 5", text.substr(0, block_at(6)), 6},
        {"cut in the middle of block 3", text.substr(0, block_at(3) + 200), 3},
        {"half a block written after its last", unclosed + ",\n    {\n      \"header\": {\n        \"vers", 8},
        {"garbage in the middle of block 4", text.substr(0, block_at(4) + 150) + "#%&" + text.substr(block_at(4) + 153),
         4},
        {"cut off, with block 5's link changed", digit_changed(5, "\"prev_block_hash\": [").substr(0, text.size() - 10),
         5},
        {"cut off, with an output of block 2 changed: its merkle root is wrong",
         digit_changed(2, "\"value\": ").substr(0, text.size() - 10), 2},
    };
    for (const auto& [name, damaged, kept] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string path = (dir / "chain.json").string();
        zlt_test::write_file(path, damaged);
        const Chain expected = prefix_of(full, kept);

        // The read-only path must give the same prefix and report damage while writing nothing.
        const auto read = load_chain_keeping_whole_blocks(path);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(read->chain, expected);
        EXPECT_TRUE(read->damage.has_value());
        EXPECT_EQ(zlt_test::read_file(path), damaged) << "a reader writes nothing";

        // Start-up moves the damaged file to `.corrupt-1234` and writes the kept prefix as a new
        // pretty file at the path.
        StartupChain startup = open_chain_at_startup(path, 1234);
        EXPECT_TRUE(startup.repairs.empty());
        auto* salvaged = std::get_if<StartupChain::Salvaged>(&startup.outcome);
        ASSERT_NE(salvaged, nullptr);
        EXPECT_EQ(salvaged->chain, expected);
        EXPECT_TRUE(salvaged->line.starts_with("Chain file " + path + " cannot be read whole (")) << salvaged->line;
        EXPECT_TRUE(
            salvaged->line.ends_with(fmt::format("); moved it to {}.corrupt-1234 and kept its first {} blocks, "
                                                 "up to height {}",
                                                 path, kept, kept - 1)))
            << salvaged->line;
        EXPECT_EQ(zlt_test::read_file(dir / "chain.json.corrupt-1234"), damaged);
        EXPECT_EQ(zlt_test::read_file(path), zlt_core::to_json_pretty(expected));
        EXPECT_EQ(zlt_test::names_in(dir.path()), (std::vector<std::string>{"chain.json", "chain.json.corrupt-1234"}));

        ASSERT_TRUE(salvaged->on_disk.has_value());
        // `ChainFile` is built from start-up's on-disk value.
        ChainFile file(path, salvaged->on_disk);
        Chain grown = expected;
        // When all eight blocks were kept, `full` has no next block, so a new block at height
        // `kept` is made.
        grown.blocks.push_back(full.blocks.size() > kept ? full.blocks[kept]
                                                         : zlt_test::samples::mined_like_block(kept));
        const FileIdentity fresh = identity_of(path);
        ASSERT_TRUE(file.save(grown));
        // An unchanged identity shows the save appended to the fresh file instead of replacing it.
        EXPECT_EQ(identity_of(path), fresh) << "the next save appends";
        // A different number, yet no aside file appears, because the file now loads with no
        // repairs.
        const StartupChain next = open_chain_at_startup(path, 1235);
        EXPECT_TRUE(next.repairs.empty());
        const auto* loaded = std::get_if<StartupChain::Loaded>(&next.outcome);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->chain, grown);
    }
}

// Without one whole first block there is nothing to keep: the file goes
// aside and a new chain begins.
TEST(OpenChainAtStartup, ADamagedFileWithoutAWholeFirstBlockGivesANewChain) {
    const std::string text =
        zlt_core::to_json_pretty(zlt_test::samples::linked(zlt_test::samples::mined_like_chain(2)));
    // The first 200 bytes hold less than a whole genesis block, and a leading "x" breaks the text
    // at its first byte. Neither leaves a block to keep.
    for (const std::string& damaged : {text.substr(0, 200), "x" + text}) {
        TempDir dir;
        const std::string path = (dir / "chain.json").string();
        zlt_test::write_file(path, damaged);
        EXPECT_FALSE(load_chain_keeping_whole_blocks(path).has_value());
        const StartupChain startup = open_chain_at_startup(path, 1234);
        const auto* aside = std::get_if<StartupChain::FileSetAside>(&startup.outcome);
        ASSERT_NE(aside, nullptr);
        EXPECT_EQ(aside->chain.blocks.size(), 1u);
        EXPECT_EQ(zlt_test::read_file(dir / "chain.json.corrupt-1234"), damaged);
    }
}

}  // namespace
}  // namespace zlt_node
