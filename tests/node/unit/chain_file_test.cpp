// The chain file of a running node: saves that append, the whole-file save
// whenever the file is not as the node left it, failed appends, and crashes
// at every step of an append.

#include "chain_file.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "append_undo.hpp"
#include "ledger_samples.hpp"
#include "storage.hpp"
#include "test_support.hpp"
#include "zlt_core/json.hpp"

namespace zlt_node {
namespace {

namespace fs = std::filesystem;
namespace samples = zlt_test::samples;
using zlt_core::Chain;
using zlt_test::TempDir;

// Blocks whose texts differ in length and hold escapes, every third one busy.
void add_blocks(Chain& chain, std::size_t count) {
    for (std::size_t added = 0; added < count; ++added) {
        const std::uint64_t height = chain.blocks.size();
        chain.blocks.push_back(height % 3 == 0 ? samples::busy_block(height, "to \"x\"\n")
                                               : samples::paying_block(height, 7200 + height));
    }
}

Chain chain_of(std::size_t blocks) {
    Chain chain;
    add_blocks(chain, blocks);
    return chain;
}

FileIdentity identity_of(const fs::path& path) {
    struct stat status{};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return {status.st_dev, status.st_ino};
}

class ChainFileTest : public ::testing::Test {
protected:
    std::string file_text() const { return zlt_test::read_file(path_); }
    std::vector<std::string> names() const { return zlt_test::names_in(dir_.path()); }

    TempDir dir_;
    std::string path_ = (dir_ / "chain.json").string();
};

TEST_F(ChainFileTest, SavesOfAGrowingChainAppendAndTheFileIsAlwaysTheIndentedText) {
    Chain chain = chain_of(1);
    ChainFile file(path_);
    ASSERT_TRUE(file.save(chain));
    const FileIdentity first = identity_of(path_);
    for (std::size_t round = 1; round <= 30; ++round) {
        add_blocks(chain, 1 + round % 3);
        ASSERT_TRUE(file.save(chain)) << "round " << round;
        ASSERT_EQ(file_text(), zlt_core::to_json_pretty(chain)) << "round " << round;
        EXPECT_EQ(identity_of(path_), first) << "round " << round << ": appended, not replaced";
        EXPECT_EQ(file.on_disk()->blocks, chain.blocks.size());
    }
    EXPECT_TRUE(file.save(chain)) << "a save with nothing new";
    EXPECT_EQ(file_text(), zlt_core::to_json_pretty(chain));
    EXPECT_EQ(names(), std::vector<std::string>{"chain.json"}) << "no record and no temporary file left";
}

// A file read at start-up in exactly the node's layout is appended to; any
// other text the general reader accepts is replaced at the first save.
TEST_F(ChainFileTest, AFileReadAtStartUpIsAppendedToOnlyInTheNodesOwnLayout) {
    const Chain loaded = chain_of(4);
    struct Case {
        std::string name;
        std::string text;
        bool appended;
    };
    const std::vector<Case> cases = {
        {"indented", zlt_core::to_json_pretty(loaded), true},
        {"compact", zlt_core::to_json_compact(loaded), false},
        {"indented with a final line break", zlt_core::to_json_pretty(loaded) + "\n", false},
    };
    for (const auto& [name, text, appended] : cases) {
        zlt_test::write_file(path_, text);
        const FileIdentity before = identity_of(path_);
        StartupChain startup = load_chain_for_startup(path_, 0);
        auto* read = std::get_if<StartupChain::Loaded>(&startup.outcome);
        ASSERT_NE(read, nullptr) << name;
        ASSERT_EQ(read->chain, loaded) << name;
        EXPECT_EQ(read->on_disk.has_value(), appended) << name;

        ChainFile file(path_, read->on_disk);
        add_blocks(read->chain, 2);
        ASSERT_TRUE(file.save(read->chain)) << name;
        EXPECT_EQ(file_text(), zlt_core::to_json_pretty(read->chain)) << name;
        EXPECT_EQ(identity_of(path_) == before, appended) << name;
    }
}

// Whatever changed the file since the node last wrote it, the next save
// writes the whole chain and never appends to what it did not write.
TEST_F(ChainFileTest, AFileChangedSinceTheLastSaveIsReplacedWhole) {
    const auto change_last_nonce = [](std::string text) {
        const std::size_t at = text.rfind("\"nonce\": ");
        text[at + 9] = text[at + 9] == '1' ? '2' : '1';
        return text;
    };
    struct Case {
        std::string name;
        std::function<void(const std::string& path)> change;
    };
    const std::vector<Case> cases = {
        {"a line break added at its end",
         [](const std::string& path) { zlt_test::write_file(path, zlt_test::read_file(path) + "\n"); }},
        {"the last block edited in place",
         [&](const std::string& path) { zlt_test::write_file(path, change_last_nonce(zlt_test::read_file(path))); }},
        {"its closing cut off",
         [](const std::string& path) { fs::resize_file(path, fs::file_size(path) - 2); }},
        {"replaced by a copy of itself",
         [](const std::string& path) {
             const std::string text = zlt_test::read_file(path);
             fs::remove(path);
             zlt_test::write_file(path, text);
         }},
    };
    for (const auto& [name, change] : cases) {
        Chain chain = chain_of(3);
        ChainFile file(path_);
        ASSERT_TRUE(file.save(chain)) << name;
        change(path_);
        add_blocks(chain, 1);
        ASSERT_TRUE(file.save(chain)) << name;
        EXPECT_EQ(file_text(), zlt_core::to_json_pretty(chain)) << name;
        EXPECT_EQ(names(), std::vector<std::string>{"chain.json"}) << name;
    }
}

// Appending to a file with a second name would change it under that name
// too; the save replaces the file instead, and the other name keeps the old text.
TEST_F(ChainFileTest, AFileWithASecondNameIsReplacedNotAppendedTo) {
    Chain chain = chain_of(3);
    ChainFile file(path_);
    ASSERT_TRUE(file.save(chain));
    const std::string old_text = file_text();
    fs::create_hard_link(path_, dir_ / "other.json");
    add_blocks(chain, 1);
    ASSERT_TRUE(file.save(chain));
    EXPECT_EQ(file_text(), zlt_core::to_json_pretty(chain));
    EXPECT_EQ(zlt_test::read_file(dir_ / "other.json"), old_text);
}

// Holds the process's file-size limit at `bytes` (SIGXFSZ ignored, so that a
// write past it fails with EFBIG) until destroyed.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        ::signal(SIGXFSZ, previous_handler_);
    }

private:
    rlimit previous_{};
    sighandler_t previous_handler_;
};

TEST_F(ChainFileTest, AFailedAppendLeavesTheFileAsItWasAndTheNextSaveBringsItUpToTheChain) {
    Chain chain = chain_of(5);
    ChainFile file(path_);
    ASSERT_TRUE(file.save(chain));
    const std::string before = file_text();
    add_blocks(chain, 1);
    {
        FileSizeLimit limit(before.size() + 100);  // room for the undo record, not for the block
        const auto saved = file.save(chain);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), "File too large (os error 27)");
    }
    EXPECT_EQ(file_text(), before);
    EXPECT_EQ(names(), std::vector<std::string>{"chain.json"}) << "the undo record is gone";

    add_blocks(chain, 1);
    const FileIdentity identity = identity_of(path_);
    ASSERT_TRUE(file.save(chain));
    EXPECT_EQ(file_text(), zlt_core::to_json_pretty(chain)) << "both blocks are in, the failed one included";
    EXPECT_EQ(identity_of(path_), identity) << "appended";
}

// A child process appends and ends itself at one step of the append (or
// after the save); the file then holds the chain before or after the block,
// for a reader beside the node and for the next start-up, which leaves no
// record and no temporary file behind and can append again.
TEST_F(ChainFileTest, ACrashAtAnyStepOfAnAppendLeavesTheChainBeforeOrAfterIt) {
    constexpr int kEndedAtTheStep = 42;
    struct Case {
        std::string name;
        std::optional<AppendStep> crash_at;  // nothing: after the save has returned
        bool rolled_back;
    };
    const std::vector<Case> cases = {
        {"after the undo record", AppendStep::undo_recorded, true},
        {"halfway through the new bytes", AppendStep::half_written, true},
        {"after the write, before its sync", AppendStep::written, true},
        {"before the record is removed", AppendStep::synced, true},
        {"after the save", std::nullopt, false},
    };
    for (const auto& [name, crash_at, rolled_back] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(dir_.path());
        fs::create_directory(dir_.path());
        Chain before = chain_of(6);
        ChainFile file(path_);
        ASSERT_TRUE(file.save(before));
        Chain after = before;
        add_blocks(after, 2);

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            file.set_append_step_hook([crash_at](AppendStep reached) {
                if (reached == crash_at) ::_exit(kEndedAtTheStep);
            });
            const bool saved = file.save(after).has_value();
            ::_exit(saved && !crash_at ? kEndedAtTheStep : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kEndedAtTheStep);

        const auto read_beside = load_chain(path_);
        ASSERT_TRUE(read_beside.has_value()) << read_beside.error();
        EXPECT_TRUE(*read_beside == before || *read_beside == after);

        StartupChain startup = load_chain_for_startup(path_, 0);
        auto* loaded = std::get_if<StartupChain::Loaded>(&startup.outcome);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->chain, rolled_back ? before : after);
        EXPECT_EQ(startup.repairs,
                  rolled_back ? std::vector<std::string>{"Rolled back an unfinished append to " + path_ +
                                                         " left by an interrupted save"}
                              : std::vector<std::string>{});
        EXPECT_EQ(names(), std::vector<std::string>{"chain.json"});
        EXPECT_EQ(file_text(), zlt_core::to_json_pretty(loaded->chain));

        ChainFile restarted(path_, loaded->on_disk);
        ASSERT_TRUE(loaded->on_disk.has_value());
        add_blocks(loaded->chain, 1);
        ASSERT_TRUE(restarted.save(loaded->chain));
        EXPECT_EQ(file_text(), zlt_core::to_json_pretty(loaded->chain));
    }
}

// Records that do not apply are leftovers: one cut short by a crash while it
// was written, and one about a file that has been replaced since.
TEST_F(ChainFileTest, UndoRecordsThatDoNotApplyAreRemovedAndTheFileIsLeftAlone) {
    const Chain chain = chain_of(3);
    ASSERT_TRUE(save_chain(path_, chain));
    const std::string text = file_text();
    const FileIdentity identity = identity_of(path_);
    const std::string whole = undo_record_text({.file = identity, .length = 10, .overwritten = "\n  ]\n}"});
    const std::vector<std::pair<std::string, std::string>> records = {
        {"cut short", whole.substr(0, whole.size() - 3)},
        {"about another file",
         undo_record_text({.file = {identity.device, identity.inode + 1}, .length = 10, .overwritten = "\n  ]\n}"})},
    };
    for (const auto& [name, record] : records) {
        zlt_test::write_file(undo_record_path(path_), record);
        const StartupChain startup = load_chain_for_startup(path_, 0);
        const auto* loaded = std::get_if<StartupChain::Loaded>(&startup.outcome);
        ASSERT_NE(loaded, nullptr) << name;
        EXPECT_EQ(loaded->chain, chain) << name;
        EXPECT_EQ(startup.repairs,
                  std::vector<std::string>{"Removed 1 temporary file left by interrupted saves of " + path_})
            << name;
        EXPECT_EQ(file_text(), text) << name;
        EXPECT_EQ(names(), std::vector<std::string>{"chain.json"}) << name;
    }
}

TEST(AppendUndo, RecordsReadBackAndCutShortOnesAreNoRecords) {
    const AppendUndo undo{.file = {2049, 1234567}, .length = 18446744073709551615u, .overwritten = "\n  ]\n}"};
    const std::string text = undo_record_text(undo);
    EXPECT_EQ(parse_undo_record(text), undo);
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
        EXPECT_FALSE(parse_undo_record(text.substr(0, cut)).has_value()) << cut;
    }
}

}  // namespace
}  // namespace zlt_node
