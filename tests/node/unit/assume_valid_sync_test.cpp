// Sync with a list of trusted block hashes: blocks on the list are imported
// without their proof of work (the chains here are unmined, so a computed
// proof of work would refuse them), and every other block is checked in full
// with the lines of any sync.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/p2p.hpp"
#include "storage/hash_list.hpp"
#include "storage/startup_chain.hpp"
#include "support/fake_peer.hpp"
#include "support/sync_fixture.hpp"
#include "support/unmined_chain.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/pow.hpp"

namespace {

using zlt_core::Chain;
using zlt_test::imported_line;
using zlt_test::SyncWithPeer;

Chain prefix_of(const Chain& chain, std::size_t tip) {
    Chain prefix = chain;
    prefix.blocks.resize(tip + 1);
    return prefix;
}

// The chain with its blocks from `height` on replaced by others of the same
// heights, stamped later: a fork the list does not hold.
Chain forked_at(const Chain& chain, std::uint64_t height) {
    Chain fork = prefix_of(chain, height - 1);
    std::uint64_t stamp = 1'800'000'000;
    for (std::uint64_t next = height; next <= chain.tip_height(); ++next) {
        fork.blocks.push_back(fork.next_block_candidate("zlt1fork", [&stamp] { return ++stamp; }));
    }
    return fork;
}

TEST_F(SyncWithPeer, ImportsListedBlocksWithoutTheirProofOfWorkAndChecksTheRestInFull) {
    const Chain trusted = zlt_test::unmined_chain(12);
    struct Case {
        std::string name;
        Chain served;            // what the peer holds
        std::size_t listed_tip;  // the list holds heights 0 to this
        std::uint64_t refused;   // the first block checked in full, refused for its proof of work
    };
    const std::vector<Case> cases = {
        {"a fork the list does not hold", forked_at(trusted, 10), 12, 10},
        {"blocks above the list", trusted, 8, 9},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(zlt_core::meets_target(zlt_core::pow_hash(c.served.blocks[c.refused].header))) << c.name;
        settings_.assume_valid =
            std::make_shared<zlt_node::HashList>(zlt_node::HashList::of_chain(prefix_of(trusted, c.listed_tip)));
        zlt_test::FakePeer peer(zlt_test::serve_chain(c.served));
        const Outcome outcome = sync(peer.address(), prefix_of(trusted, 0));
        ASSERT_TRUE(outcome.result.has_value()) << c.name << ": " << outcome.result.error();

        std::vector<std::string> expected_out = {
            zlt_test::syncing_line(peer.address(), 12, 0),
            "P2P: adopted genesis block from " + peer.address() + ", local height now 0",
        };
        for (std::uint64_t height = 1; height < c.refused; ++height) {
            expected_out.push_back(imported_line(height, peer.address()));
        }
        EXPECT_EQ(outcome.console.out, expected_out) << c.name;
        EXPECT_EQ(outcome.console.err, (std::vector<std::string>{"P2P: rejected block #" + std::to_string(c.refused) +
                                                                 " from " + peer.address() + ": invalid PoW"}))
            << c.name;
        EXPECT_EQ(local_chain(), prefix_of(trusted, c.refused - 1)) << c.name;
        EXPECT_EQ(zlt_test::read_file(chain_path_), zlt_core::to_json_pretty(prefix_of(trusted, c.refused - 1)))
            << c.name;
    }
}

// A crash in the middle of the one save of a group of imports: the next
// start loads a whole chain, the group lost whole until its bytes were all
// written and kept whole from then on, never anything below it; the next
// attempt fetches what was lost. The sync runs in a child process that ends
// with _exit at each step of the save.
TEST(GroupedImports, ACrashDuringTheSaveOfAGroupLosesAtMostThatGroupAndTheNextAttemptFetchesWhatWasLost) {
    constexpr int kEndedAtTheStep = 42;
    const Chain trusted = zlt_test::unmined_chain(12);
    const Chain before = prefix_of(trusted, 3);
    zlt_test::FakePeer peer(zlt_test::serve_chain(trusted));
    zlt_node::p2p::SyncSettings settings;
    settings.assume_valid = std::make_shared<zlt_node::HashList>(zlt_node::HashList::of_chain(trusted));

    struct Case {
        std::string name;
        std::optional<zlt_node::AppendStep> crash_at;  // nothing: as the save begins
        bool group_kept;                               // the append was written whole, so the start keeps it
    };
    const std::vector<Case> cases = {
        {"as the save begins", std::nullopt, false},
        {"after the undo record", zlt_node::AppendStep::undo_recorded, false},
        {"halfway through the group's bytes", zlt_node::AppendStep::half_written, false},
        {"after the write, before its sync", zlt_node::AppendStep::written, true},
        {"before the record is removed", zlt_node::AppendStep::synced, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zlt_test::TempDir dir;
        const std::string path = (dir / "chain.json").string();
        const auto on_disk = zlt_node::replace_chain_file(path, before);
        ASSERT_TRUE(on_disk.has_value()) << on_disk.error();

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child's sync lines are not this test's subject.
            const int nowhere = ::open("/dev/null", O_WRONLY);
            ::dup2(nowhere, STDOUT_FILENO);
            ::dup2(nowhere, STDERR_FILENO);
            zlt_node::ChainFile file(path, *on_disk);
            if (c.crash_at) {
                file.set_append_step_hook([crash_at = *c.crash_at](zlt_node::AppendStep reached) {
                    if (reached == crash_at) ::_exit(kEndedAtTheStep);
                });
            }
            const auto chain = zlt_node::SharedChain::make(before, std::move(file));
            if (!c.crash_at) chain->set_before_save([] { ::_exit(kEndedAtTheStep); });
            static_cast<void>(zlt_node::p2p::sync_with_peer(peer.address(), chain, settings));
            ::_exit(1);  // the save was never reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kEndedAtTheStep);

        auto started = zlt_node::open_chain_at_startup(path, 1'900'000'000);
        auto* loaded = std::get_if<zlt_node::StartupChain::Loaded>(&started.outcome);
        ASSERT_NE(loaded, nullptr);
        if (c.group_kept) {
            EXPECT_EQ(loaded->chain, trusted) << "a group written whole is kept whole";
        } else {
            EXPECT_EQ(loaded->chain, before) << "the group is lost whole, and nothing below it";
        }

        const auto chain = zlt_node::SharedChain::make(loaded->chain, zlt_node::ChainFile(path, loaded->on_disk));
        zlt_test::ConsoleCapture quiet;
        ASSERT_TRUE(zlt_node::p2p::sync_with_peer(peer.address(), chain, settings).has_value());
        static_cast<void>(quiet.finish());
        EXPECT_EQ(*chain->lock(), trusted);
        EXPECT_EQ(zlt_test::read_file(path), zlt_core::to_json_pretty(trusted));
    }
}

}  // namespace
