// The chain file of a running node: saves that append, the whole-file save
// whenever the file is not as the node left it, failed appends, and crashes
// at every step of an append.

#include "storage/chain_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "storage/append_undo.hpp"
#include "storage/chain_reading.hpp"
#include "storage/startup_chain.hpp"
#include "support/ledger_samples.hpp"
#include "support/test_support.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/pretty_chain_layout.hpp"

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
        StartupChain startup = open_chain_at_startup(path_, 0);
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
        {"its closing cut off", [](const std::string& path) { fs::resize_file(path, fs::file_size(path) - 2); }},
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
// for a reader beside the node and for the next start-up, which agree: an
// append written whole stays, one cut short is rolled back. The start leaves
// no record and no temporary file behind and can append again.
TEST_F(ChainFileTest, ACrashAtAnyStepOfAnAppendLeavesTheChainBeforeOrAfterIt) {
    constexpr int kEndedAtTheStep = 42;
    enum class Start { rolled_back, completed, clean };
    struct Case {
        std::string name;
        std::optional<AppendStep> crash_at;  // nothing: after the save has returned
        Start start;
    };
    const std::vector<Case> cases = {
        {"after the undo record", AppendStep::undo_recorded, Start::rolled_back},
        {"halfway through the new bytes", AppendStep::half_written, Start::rolled_back},
        // The process ended, not the machine: the written bytes are the file's.
        {"after the write, before its sync", AppendStep::written, Start::completed},
        {"before the record is removed", AppendStep::synced, Start::completed},
        {"after the save", std::nullopt, Start::clean},
    };
    for (const auto& [name, crash_at, start] : cases) {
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
        EXPECT_EQ(*read_beside, start == Start::rolled_back ? before : after);

        StartupChain startup = open_chain_at_startup(path_, 0);
        auto* loaded = std::get_if<StartupChain::Loaded>(&startup.outcome);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->chain, *read_beside) << "the start keeps what a reader saw";
        const std::vector<std::string> lines[] = {
            {"Rolled back an unfinished append to " + path_ + " left by an interrupted save"},
            {"Kept a completed append to " + path_ + " left by an interrupted save"},
            {}};
        EXPECT_EQ(startup.repairs, lines[static_cast<int>(start)]);
        EXPECT_EQ(names(), std::vector<std::string>{"chain.json"});
        EXPECT_EQ(file_text(), zlt_core::to_json_pretty(loaded->chain));
        EXPECT_EQ(load_chain(path_), loaded->chain) << "a reader after the start sees the same chain";

        ChainFile restarted(path_, loaded->on_disk);
        ASSERT_TRUE(loaded->on_disk.has_value());
        add_blocks(loaded->chain, 1);
        ASSERT_TRUE(restarted.save(loaded->chain));
        EXPECT_EQ(file_text(), zlt_core::to_json_pretty(loaded->chain));
    }
}

// The first `blocks` blocks of `chain`.
Chain prefix_of(const Chain& chain, std::size_t blocks) {
    Chain prefix;
    prefix.blocks.assign(chain.blocks.begin(), chain.blocks.begin() + static_cast<std::ptrdiff_t>(blocks));
    return prefix;
}

// The record an append makes to go from the file of `from` to that of `to`.
AppendUndo record_of_append(const std::string& path, const Chain& from, const Chain& to) {
    const std::string old_text = zlt_core::to_json_pretty(from);
    const std::string closing(zlt_core::pretty_chain::kClosing);
    zlt_test::write_file(path, old_text);
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const auto facts = facts_of(file);
    EXPECT_TRUE(facts.has_value());
    const std::string appended = zlt_core::to_json_pretty(to).substr(old_text.size() - closing.size());
    auto undo = undo_for_append(file, *facts, closing, appended);
    EXPECT_TRUE(undo.has_value());
    return *undo;
}

// A record is applied only to the append it was made for. Beside an append
// cut short (or one written whole, or a whole older file), records that are
// not that append's are set aside, never shorten the file, and leave the
// start-up and a reader with the same chain: the file's own whole blocks.
TEST_F(ChainFileTest, ARecordIsAppliedOnlyToTheAppendItWasMadeFor) {
    const Chain full = samples::linked(chain_of(11));
    const Chain kept = prefix_of(full, 10);
    const std::string kept_text = zlt_core::to_json_pretty(kept);
    const AppendUndo own = record_of_append(path_, kept, full);
    const AppendUndo stale = record_of_append(path_, prefix_of(full, 5), prefix_of(full, 6));
    const std::string closing(zlt_core::pretty_chain::kClosing);
    const std::string appended = zlt_core::to_json_pretty(full).substr(kept_text.size() - closing.size());
    const std::string torn = kept_text.substr(0, kept_text.size() - closing.size()) + appended.substr(0, 100);

    // A record made for the file at hand, changed by `change`.
    const auto changed = [](AppendUndo undo, std::function<void(AppendUndo&)> change) {
        return [undo, change](const FileIdentity& identity) {
            AppendUndo record = undo;
            record.file = identity;
            change(record);
            return undo_record_text(record);
        };
    };
    const auto as_made = [](AppendUndo&) {};
    const auto text = [](std::string record) { return [record](const FileIdentity&) { return record; }; };
    enum class Start { rolled_back, completed, set_aside, removed };
    struct Case {
        std::string name;
        std::string file;
        std::function<std::string(const FileIdentity&)> record;
        Start start;
    };
    const std::vector<Case> cases = {
        {"its own, beside its append cut short", torn, changed(own, as_made), Start::rolled_back},
        {"its own, beside its append written whole", zlt_core::to_json_pretty(full), changed(own, as_made),
         Start::completed},
        {"its own, beside the file before the append", kept_text, changed(own, as_made), Start::rolled_back},
        {"stale, beside the file it grew into", kept_text, changed(stale, as_made), Start::set_aside},
        {"stale, beside a later append cut short", torn, changed(stale, as_made), Start::set_aside},
        {"its old length 3 bytes short", torn, changed(own, [](AppendUndo& r) { r.length -= 3; }), Start::set_aside},
        {"its old length 3 bytes long", torn, changed(own, [](AppendUndo& r) { r.length += 3; }), Start::set_aside},
        {"bytes to put back that are no closing", torn, changed(own, [](AppendUndo& r) { r.overwritten = "\n  ]\n]"; }),
         Start::set_aside},
        {"another file's bytes before the append", torn, changed(own, [](AppendUndo& r) { r.check->before[0] ^= 1; }),
         Start::set_aside},
        {"another file's", torn, changed(own, [](AppendUndo& r) { ++r.file.inode; }), Start::set_aside},
        {"of the older form, without a check", torn, changed(own, [](AppendUndo& r) { r.check.reset(); }),
         Start::set_aside},
        {"of the older form, beside a whole file", kept_text, changed(own, [](AppendUndo& r) { r.check.reset(); }),
         Start::set_aside},
        {"not a record", torn, text("zeltad append undo: length=5\n"), Start::set_aside},
        {"cut short", torn, text(undo_record_text(own).substr(0, 40)), Start::removed},
        {"empty", torn, text(""), Start::removed},
    };
    for (const auto& [name, file, record, start] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(dir_.path());
        fs::create_directory(dir_.path());
        zlt_test::write_file(path_, file);
        const std::string record_text = record(identity_of(path_));
        zlt_test::write_file(undo_record_path(path_), record_text);

        const auto read_beside = load_chain_keeping_whole_blocks(path_);
        StartupChain startup = open_chain_at_startup(path_, 7);
        const Chain* chain = nullptr;
        if (auto* loaded = std::get_if<StartupChain::Loaded>(&startup.outcome)) chain = &loaded->chain;
        if (auto* salvaged = std::get_if<StartupChain::Salvaged>(&startup.outcome)) chain = &salvaged->chain;
        ASSERT_NE(chain, nullptr);
        ASSERT_TRUE(read_beside.has_value()) << read_beside.error();
        EXPECT_EQ(read_beside->chain, *chain) << "a reader sees what the start keeps";
        EXPECT_EQ(*chain, start == Start::completed ? full : kept);
        EXPECT_EQ(file_text(), zlt_core::to_json_pretty(*chain));

        std::vector<std::string> expected_names = {"chain.json"};
        switch (start) {
            case Start::rolled_back:
                EXPECT_EQ(startup.repairs, std::vector<std::string>{"Rolled back an unfinished append to " + path_ +
                                                                    " left by an interrupted save"});
                break;
            case Start::completed:
                EXPECT_EQ(startup.repairs, std::vector<std::string>{"Kept a completed append to " + path_ +
                                                                    " left by an interrupted save"});
                break;
            case Start::set_aside:
                ASSERT_EQ(startup.repairs.size(), 1u);
                EXPECT_TRUE(startup.repairs[0].starts_with("Undo record " + path_ + ".undo does not match chain file " +
                                                           path_ + " ("))
                    << startup.repairs[0];
                EXPECT_TRUE(startup.repairs[0].ends_with("); moved it to " + path_ +
                                                         ".undo.unmatched-7 and left the chain file as it is"))
                    << startup.repairs[0];
                EXPECT_EQ(zlt_test::read_file(dir_ / "chain.json.undo.unmatched-7"), record_text);
                expected_names.push_back("chain.json.undo.unmatched-7");
                break;
            case Start::removed:
                EXPECT_EQ(startup.repairs, std::vector<std::string>{"Removed 1 temporary file left by interrupted "
                                                                    "saves of " +
                                                                    path_});
                break;
        }
        if (file == torn && start != Start::rolled_back) {
            // Not rolled back: the file went aside as it was, its whole blocks kept.
            EXPECT_TRUE(std::holds_alternative<StartupChain::Salvaged>(startup.outcome));
            EXPECT_EQ(zlt_test::read_file(dir_ / "chain.json.corrupt-7"), torn);
            expected_names.push_back("chain.json.corrupt-7");
        }
        std::sort(expected_names.begin(), expected_names.end());
        EXPECT_EQ(names(), expected_names);
    }
}

// A record that does not match and cannot be set aside (every name it could
// take is used) would be removed by the next whole-file save: the node must
// not start, and the record and the file stay as they are.
TEST_F(ChainFileTest, ARecordThatCannotBeSetAsideStopsTheStart) {
    const std::string text = zlt_core::to_json_pretty(chain_of(3));
    zlt_test::write_file(path_, text);
    const std::string record = "zeltad append undo: length=5\n";
    zlt_test::write_file(undo_record_path(path_), record);
    zlt_test::write_file(dir_ / "chain.json.undo.unmatched-7", "earlier");
    for (int suffix = 1; suffix <= 1000; ++suffix) {
        zlt_test::write_file(dir_ / ("chain.json.undo.unmatched-7-" + std::to_string(suffix)), "earlier");
    }
    const StartupChain startup = open_chain_at_startup(path_, 7);
    const auto* stop = std::get_if<StartupChain::Stop>(&startup.outcome);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->status, zlt_core::ExitStatus::cannot_start);
    EXPECT_EQ(stop->line, "Undo record " + path_ + ".undo does not match chain file " + path_ +
                              " (it is not a whole record) and could not be moved aside (File exists (os error 17)); "
                              "not starting, so that it is not lost");
    EXPECT_EQ(zlt_test::read_file(undo_record_path(path_)), record);
    EXPECT_EQ(file_text(), text);
}

TEST(AppendUndo, RecordsOfBothFormsReadBackAndCutShortOnesAreNoRecords) {
    AppendUndo undo{
        .file = {2049, 1234567}, .length = 18446744073709551615u, .overwritten = "\n  ]\n}", .check = std::nullopt};
    const std::string older = undo_record_text(undo);
    undo.check = AppendCheck{.length_after = 18446744073709551615u,
                             .written = samples::stepped_hash(1),
                             .before_length = 4096,
                             .before = samples::stepped_hash(200, 3)};
    const std::string current = undo_record_text(undo);
    EXPECT_TRUE(current.starts_with(older.substr(0, older.size() - 1) + " ")) << current;
    for (const std::string& text : {older, current}) {
        const auto read = parse_undo_record(text);
        ASSERT_TRUE(read.has_value()) << text;
        EXPECT_EQ(read->check.has_value(), text == current);
        for (std::size_t cut = 0; cut < text.size(); ++cut) {
            EXPECT_FALSE(parse_undo_record(text.substr(0, cut)).has_value()) << cut;
        }
    }
    EXPECT_EQ(parse_undo_record(current), undo);
}

}  // namespace
}  // namespace zlt_node
