// The list of block hashes through the real zeltad: export-hashes writes it
// beside the chain, --assume-valid lets a node sync blocks whose proof of
// work it never computes (and refuses a list it cannot trust), and verify
// names the first block at fault in a chain file.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "storage/hash_list.hpp"
#include "support/fake_peer.hpp"
#include "support/fixtures.hpp"
#include "support/node_process.hpp"
#include "support/test_support.hpp"
#include "support/unmined_chain.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/json.hpp"

namespace {

using namespace std::chrono_literals;
using zlt_node::HashList;
using zlt_test::NodeProcess;
using zlt_test::run_zeltad;
using zlt_test::Stream;
using zlt_test::TempDir;

// A data directory holding `chain` as its chain file.
void write_data_dir(const std::filesystem::path& data_dir, const zlt_core::Chain& chain) {
    // create_directories also makes the missing parent (dir / "data" in each test) and does
    // nothing if the folder is already there.
    std::filesystem::create_directories(data_dir);
    // The chain is written as indented text. The node's own chain file has the same layout, so
    // AssumeValid can compare the file with to_json_pretty of the expected chain.
    zlt_test::write_file(data_dir / "chain.json", zlt_core::to_json_pretty(chain));
}

// export-hashes reads the chain file under --data-dir. The list it writes must equal
// HashList::of_chain of that same chain, byte for byte.
TEST(ExportHashes, WritesTheListOfTheDataDirectorysChain) {
    TempDir dir;
    write_data_dir(dir / "data", zlt_test::chain_5());
    const std::string list_path = (dir / "hashes.txt").string();
    const auto result = run_zeltad({"--data-dir", (dir / "data").string(), "export-hashes", list_path});
    EXPECT_EQ(result.status, 0) << result.err;
    // chain_5 holds six blocks, heights 0 to 5, so the count is 6.
    EXPECT_EQ(result.out, "Exported 6 block hashes (heights 0 to 5) to " + list_path + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(zlt_test::read_file(list_path), HashList::of_chain(zlt_test::chain_5()).text());

    // With no chain.json in the data directory, export-hashes exits with 101 and names the path it
    // looked for on stderr.
    const auto missing = run_zeltad({"--data-dir", (dir / "none").string(), "export-hashes", list_path});
    EXPECT_EQ(missing.status, 101);
    EXPECT_EQ(missing.err, "No chain file at " + (dir / "none" / "chain.json").string() + "\n");
}

// Each run gets its own folder, so no damaged chain file is left behind for the next case.
TEST(Verify, NamesTheFirstBlockAtFaultAndWhy) {
    struct Case {
        std::string name;
        std::function<void(zlt_core::Chain&)> damage;
        std::string result_line;
        int status;
    };
    // Each damage hits a different check. A flipped bit in block 2's prev_block_hash breaks only
    // its link. A flipped bit in block 3's merkle_root breaks only that root. Nonce plus one in
    // block 4 leaves link and root intact, so only its proof of work fails. Status 3 marks a block
    // at fault; 0 marks a good chain.
    const std::vector<Case> cases = {
        {"a good chain", [](zlt_core::Chain&) {}, "Verified 6 blocks (heights 0 to 5)", 0},
        {"a bad link", [](zlt_core::Chain& c) { c.blocks[2].header.prev_block_hash[0] ^= 1; },
         "Block #2 is at fault: prev_block_hash does not match local tip", 3},
        {"a bad merkle root", [](zlt_core::Chain& c) { c.blocks[3].header.merkle_root[31] ^= 1; },
         "Block #3 is at fault: invalid merkle root", 3},
        {"a bad proof of work", [](zlt_core::Chain& c) { c.blocks[4].header.nonce += 1; },
         "Block #4 is at fault: invalid PoW", 3},
    };
    for (const Case& c : cases) {
        TempDir dir;
        zlt_core::Chain chain = zlt_test::chain_5();
        // The damage is applied to a fresh copy of chain_5 before it is written, so earlier blocks
        // stay good and the reported block is the damaged one.
        c.damage(chain);
        write_data_dir(dir / "data", chain);
        const auto result = run_zeltad({"--data-dir", (dir / "data").string(), "--mining-threads", "2", "verify"});
        EXPECT_EQ(result.status, c.status) << c.name << "\n" << result.err;
        EXPECT_EQ(result.out, c.result_line + "\n") << c.name;
        // The progress line for the first block reaches stderr in every case, even when the fault
        // is found later at block 2, 3 or 4.
        EXPECT_NE(result.err.find("verify: 1 of 6 blocks"), std::string::npos) << c.name << "\n" << result.err;
    }
}

TEST(Verify, TakesListedBlocksWithoutTheirProofOfWork) {
    TempDir dir;
    // unmined_chain(40) gives heights 0 to 40, 41 blocks. The list covers all of them, but the
    // result line counts 40 as taken without their proof of work.
    const zlt_core::Chain chain = zlt_test::unmined_chain(40);
    write_data_dir(dir / "data", chain);
    const std::string list_path = (dir / "hashes.txt").string();
    ASSERT_EQ(run_zeltad({"--data-dir", (dir / "data").string(), "export-hashes", list_path}).status, 0);

    const auto listed = run_zeltad({"--data-dir", (dir / "data").string(), "--assume-valid", list_path, "verify"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "Verified 41 blocks (heights 0 to 40); 40 on the assume-valid list without their proof of work\n");

    // Without the list every proof of work is computed, and block #1 is the first that fails.
    const auto unlisted = run_zeltad({"--data-dir", (dir / "data").string(), "verify"});
    EXPECT_EQ(unlisted.status, 3);
    EXPECT_EQ(unlisted.out, "Block #1 is at fault: invalid PoW\n");
}

// A block that pays one unit too much breaks no check but the block rules:
// only --strict-blocks finds it. The list spares the proofs of work.
TEST(Verify, WithStrictBlocksNamesABlockThatPaysTheWrongReward) {
    TempDir dir;
    // unmined_chain(2) ends at height 2, so the greedy candidate becomes block #3.
    zlt_core::Chain chain = zlt_test::unmined_chain(2);
    std::uint64_t stamp = 1'800'000'000;
    // Each call to the clock advances the stamp by one second, so every later candidate carries a
    // later timestamp than the one before.
    const zlt_core::UnixClock clock = [&stamp] { return ++stamp; };
    zlt_core::Block greedy = chain.next_block_candidate("zlt1greedy", clock);
    greedy.transactions[0].outputs[0].value += 1;
    // The merkle root is recomputed after the reward is raised, so the block passes the root check
    // and only the reward rule can refuse it.
    greedy.header.merkle_root = zlt_core::compute_merkle_root(greedy.transactions);
    const std::uint64_t paid = greedy.transactions[0].outputs[0].value;
    chain.blocks.push_back(greedy);
    // The three blocks after it link to the greedy block's hash, so the chain stays well linked
    // past height 3.
    for (int more = 0; more < 3; ++more) chain.blocks.push_back(chain.next_block_candidate("zlt1after", clock));
    write_data_dir(dir / "data", chain);
    const std::string list_path = (dir / "hashes.txt").string();
    // The list is written from the whole chain, greedy block included, so verify skips every proof
    // of work and the reward is the only fault left.
    ASSERT_TRUE(zlt_node::write_hash_list(list_path, HashList::of_chain(chain)).has_value());

    const auto strict =
        run_zeltad({"--data-dir", (dir / "data").string(), "--assume-valid", list_path, "--strict-blocks", "verify"});
    EXPECT_EQ(strict.status, 3) << strict.err;
    EXPECT_EQ(strict.out, "Block #3 is at fault: unexpected reward: paid " + std::to_string(paid) + ", expected " +
                              std::to_string(paid - 1) + "\n");

    // Without --strict-blocks the extra unit is not checked, so the same chain verifies with
    // status 0.
    const auto lenient = run_zeltad({"--data-dir", (dir / "data").string(), "--assume-valid", list_path, "verify"});
    EXPECT_EQ(lenient.status, 0) << lenient.err;
}

// A stop in the middle ends the check at once with its own line; 200
// blocks hashed on one thread take several seconds, and the first progress
// line comes before the first hash.
TEST(Verify, StopsAtOnceOnSigint) {
    TempDir dir;
    write_data_dir(dir / "data", zlt_test::load_fixture_chain("chain_200.json"));
    zlt_test::ChildProcess verify(zlt_test::zeltad_path(),
                                  {"--data-dir", (dir / "data").string(), "--mining-threads", "1", "verify"});
    // The SIGINT is sent only after the first progress line, so it lands while the 201 blocks are
    // still being hashed.
    ASSERT_TRUE(verify.wait_for_line(Stream::err, "verify: 1 of 201 blocks").has_value()) << verify.text(Stream::err);
    ASSERT_EQ(::kill(verify.pid(), SIGINT), 0);
    // 130 is the exit status this stop must give.
    EXPECT_EQ(verify.wait_exit(10s), 130);
    const auto last = verify.lines(Stream::err).back();
    EXPECT_TRUE(last.starts_with("Verify stopped after ")) << last;
    EXPECT_TRUE(last.ends_with(" of 201 blocks")) << last;
    // No result line reaches stdout when the check is stopped.
    EXPECT_EQ(verify.text(Stream::out), "");
}

// The node's peer serves an unmined chain: with the list the node takes every
// block; a block the list does not hold is checked in full and refused.
TEST(AssumeValid, ANodeSyncsBlocksWhoseProofOfWorkItNeverComputes) {
    TempDir dir;
    // trusted holds heights 0 to 150, which is the 151 hashes the node reports.
    const zlt_core::Chain trusted = zlt_test::unmined_chain(150);
    zlt_core::Chain served = trusted;
    served.blocks.resize(140);
    // The served chain keeps heights 0 to 139 and ends with a new candidate at 140 for another
    // address and time. Its hash is not on the list, so the node checks it in full, and since it
    // is unmined its proof of work fails.
    served.blocks.push_back(served.next_block_candidate("zlt1fork", [] { return std::uint64_t{1'900'000'000}; }));
    const std::string list_path = (dir / "hashes.txt").string();
    ASSERT_TRUE(zlt_node::write_hash_list(list_path, HashList::of_chain(trusted)).has_value());

    zlt_test::FakePeer peer(zlt_test::serve_chain(served));
    NodeProcess node({.peers = {peer.address()}, .extra_arguments = {"--assume-valid", list_path}});
    const auto rejected = node.wait_for_line(Stream::err, "P2P: rejected block #");
    ASSERT_TRUE(rejected.has_value()) << node.text(Stream::err);
    EXPECT_EQ(*rejected, "P2P: rejected block #140 from " + peer.address() + ": invalid PoW");
    ASSERT_TRUE(node.wait_for_line(Stream::out, "P2P: imported block #139 from").has_value());
    EXPECT_TRUE(node.wait_for_line(Stream::out, "Assume-valid list: 151 block hashes from " + list_path).has_value());

    zlt_core::Chain expected = trusted;
    expected.blocks.resize(140);
    // The node stores exactly the 140 listed blocks it took and nothing of the refused block.
    EXPECT_EQ(zlt_test::read_file(node.data_dir() / "chain.json"), zlt_core::to_json_pretty(expected));
}

TEST(AssumeValid, AListThatCannotBeTrustedIsRefusedWholeWithTheReason) {
    TempDir dir;
    const std::string good = HashList::of_chain(zlt_test::chain_5()).text();
    std::string damaged = good;
    // Replacing the character ten bytes past "count" with a different letter changes the listed
    // text, so it no longer matches the file's sha256.
    damaged[good.find("count") + 10] = damaged[good.find("count") + 10] == 'a' ? 'b' : 'a';
    struct Case {
        std::string name;
        std::string text;
        std::string reason;
    };
    // Half of the good text stands for a cut file, and a chain file stands for another format.
    const std::vector<Case> cases = {
        {"cut", good.substr(0, good.size() / 2), "the file is cut short"},
        {"damaged", damaged, "the hashes do not match the file's sha256: it is damaged"},
        {"another format", zlt_core::to_json_pretty(zlt_test::chain_5()), "not a list of block hashes"},
    };
    for (const Case& c : cases) {
        const std::string list_path = (dir / (c.name + ".txt")).string();
        zlt_test::write_file(list_path, c.text);
        const std::string refusal = "Assume-valid list " + list_path + " cannot be used: " + c.reason;

        // dir / "data" is never created here. The reason line still leads stderr, so the list is
        // refused before any chain file is read.
        const auto verify = run_zeltad({"--data-dir", (dir / "data").string(), "--assume-valid", list_path, "verify"});
        EXPECT_EQ(verify.status, 101) << c.name;
        EXPECT_TRUE(verify.err.starts_with(refusal)) << c.name << "\n" << verify.err;
        EXPECT_EQ(verify.out, "") << c.name;

        const auto node =
            zlt_test::run_node({.data_dir = dir / "node", .extra_arguments = {"--assume-valid", list_path}});
        EXPECT_EQ(node.status, 101) << c.name;
        EXPECT_TRUE(node.err.starts_with(refusal)) << c.name << "\n" << node.err;
        // The node must stop before writing a chain file into its data directory.
        EXPECT_FALSE(std::filesystem::exists(dir / "node" / "chain.json")) << c.name << ": the node went on";
    }
}

}  // namespace
