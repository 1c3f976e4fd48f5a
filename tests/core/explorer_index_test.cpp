// The explorer's index answers what a scan of the chain answers (the block
// of a header hash, the blocks paying an address), and keeps doing so as
// blocks are appended and taken off the end.

#include "zlt_core/explorer_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/ledger_samples.hpp"
#include "zlt_core/hashing.hpp"

namespace zlt_core {
namespace {

namespace samples = zlt_test::samples;

// Builds a block with one transaction and a header from samples::header(height, seed). The
// duplicate-header case reuses a (height, seed) pair and expects the same header hash for both
// blocks.
Block paying(std::uint64_t height, std::uint8_t seed, std::vector<TxOutput> outputs) {
    Transaction tx{.version = 1, .inputs = {}, .outputs = std::move(outputs), .lock_time = 0};
    return Block{.header = samples::header(height, seed), .transactions = {tx}};
}

// What the index must answer, found by scanning.
std::optional<std::size_t> scan_hash(const Chain& chain, const Hash32& hash) {
    for (std::size_t position = 0; position < chain.blocks.size(); ++position) {
        if (hash_block_header(chain.blocks[position].header) == hash) return position;
    }
    return std::nullopt;
}

// Lists the positions of blocks paying the address at least once, in ascending order. The back()
// check folds several matching outputs in one block into a single entry; this works because
// positions only grow.
std::vector<std::uint32_t> scan_address(const Chain& chain, std::string_view address) {
    std::vector<std::uint32_t> positions;
    for (std::size_t position = 0; position < chain.blocks.size(); ++position) {
        for (const Transaction& tx : chain.blocks[position].transactions) {
            for (const TxOutput& output : tx.outputs) {
                if (output.address == address && (positions.empty() || positions.back() != position)) {
                    positions.push_back(static_cast<std::uint32_t>(position));
                }
            }
        }
    }
    return positions;
}

void expect_matches_scan(const ExplorerIndex& index, const Chain& chain, const std::string& when) {
    // Besides the chain's own payees, an empty string, an unused name and markup-like text are
    // queried every time; each must get exactly what the scan gets, usually an empty list.
    std::set<std::string> addresses{"", "nobody", "<script>alert(1)</script>"};
    for (const Block& block : chain.blocks) {
        // For a repeated header, scan_hash returns the earliest position, so this also checks that
        // the index keeps the first block with that header.
        EXPECT_EQ(index.position_of_hash(hash_block_header(block.header), chain),
                  scan_hash(chain, hash_block_header(block.header)))
            << when;
        for (const Transaction& tx : block.transactions) {
            for (const TxOutput& output : tx.outputs) addresses.insert(output.address);
        }
    }
    for (const std::string& address : addresses) {
        // The result is copied into a vector of uint32, so order and repeats are compared element
        // by element with the scan.
        const auto got = index.positions_paying(address);
        EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), scan_address(chain, address))
            << when << ", address " << address;
    }
    // No sample chain is expected to contain a header hashing to stepped_hash(0xEE), so this
    // lookup must miss in every state.
    EXPECT_EQ(index.position_of_hash(samples::stepped_hash(0xEE), chain), std::nullopt) << when;
}

struct ChainCase {
    std::string name;
    Chain chain;
};

// The cases are an empty chain, one payee across every block, one block paying an address twice,
// markup and empty addresses, and two blocks sharing a header.
std::vector<ChainCase> chain_cases() {
    return {
        {"empty", Chain{}},
        {"straight, one miner",
         Chain{{paying(0, 0, {{0, {}, "m"}}), paying(1, 1, {{7200, {}, "m"}}), paying(2, 2, {{7200, {}, "m"}})}}},
        {"one block paying an address twice and another once",
         Chain{{paying(0, 0, {{1, {}, "a"}, {2, {}, "b"}, {3, {}, "a"}}), paying(1, 1, {{4, {}, "b"}})}}},
        {"markup and empty addresses",
         Chain{{paying(0, 0, {{1, {}, "<img src=x onerror=alert(1)>"}}), paying(1, 1, {{1, {}, ""}}),
                paying(2, 2, {{1, {}, "<img src=x onerror=alert(1)>"}})}}},
        {"two blocks with one header (a hand-edited file): the first wins",
         Chain{{paying(0, 0, {{1, {}, "a"}}), paying(1, 1, {{1, {}, "b"}}), paying(1, 1, {{1, {}, "c"}})}}},
    };
}

TEST(ExplorerIndex, BuiltFromAChainAnswersAsAScan) {
    for (const ChainCase& sample : chain_cases()) {
        expect_matches_scan(ExplorerIndex(sample.chain), sample.chain, sample.name);
    }
}

TEST(ExplorerIndex, AppendedAndTakenOffBlockByBlockAnswersAsAScan) {
    for (const ChainCase& sample : chain_cases()) {
        Chain growing;
        // The index starts over an empty chain and changes only through add and remove_last, so
        // every check below tests the incremental path against a fresh scan.
        ExplorerIndex index(growing);
        for (const Block& block : sample.chain.blocks) {
            growing.blocks.push_back(block);
            // add runs after push_back, so the chain handed to later lookups already holds the
            // block at the position passed in.
            index.add(growing.blocks.back(), growing.blocks.size() - 1);
            expect_matches_scan(index, growing, sample.name + ", growing to " + std::to_string(growing.blocks.size()));
        }
        while (!growing.blocks.empty()) {
            // remove_last must run before pop_back, while back() is still the block being removed
            // and size() - 1 is still its position. Swapping the two calls would pass the previous
            // block and the wrong position.
            index.remove_last(growing.blocks.back(), growing.blocks.size() - 1);
            growing.blocks.pop_back();
            expect_matches_scan(index, growing,
                                sample.name + ", shrinking to " + std::to_string(growing.blocks.size()));
        }
    }
}

TEST(ExplorerIndex, AHashWhoseFirstBytesMatchAnotherBlockIsNotThatBlock) {
    const Chain chain{{paying(0, 0, {{1, {}, "a"}})}};
    const ExplorerIndex index(chain);
    Hash32 near = hash_block_header(chain.blocks[0].header);
    near[31] ^= 1;  // same 8-byte prefix, another hash
    // Flipping one bit of the last byte leaves the shared prefix, yet the index must not report
    // the block; only the full 32-byte hash may match.
    EXPECT_EQ(index.position_of_hash(near, chain), std::nullopt);
}

}  // namespace
}  // namespace zlt_core
