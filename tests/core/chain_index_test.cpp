// The index answers exactly what the chain's own scans answer, on chains as
// odd as a hand-edited file can make them, and stays so block by block.

#include "zlt_core/chain_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "support/ledger_samples.hpp"

namespace zlt_core {
namespace {

namespace samples = zlt_test::samples;

// Heights and sums reach the top of uint64 to test wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A block with one version-1 transaction carrying no inputs and lock time 0; its header comes from
// samples::header, fed the height and its low byte.
Block paying(std::uint64_t height, std::vector<TxOutput> outputs) {
    Transaction tx{.version = 1, .inputs = {}, .outputs = std::move(outputs), .lock_time = 0};
    return Block{.header = samples::header(height, static_cast<std::uint8_t>(height)), .transactions = {tx}};
}

struct ChainCase {
    std::string name;
    Chain chain;
};

// Chains that need not be valid: duplicate heights, a genesis placed in the middle, the largest
// height, sums that wrap, and a block with no transactions.
std::vector<ChainCase> chain_cases() {
    return {
        {"empty", Chain{}},
        {"genesis only", Chain{{paying(0, {{5, {}, "a"}})}}},
        {"straight", Chain{{paying(0, {{0, {}, "m"}}), paying(1, {{7200, {}, "m"}}), paying(2, {{7200, {}, "m"}})}}},
        {"duplicate heights, first wins",
         Chain{{paying(0, {{1, {}, "a"}}), paying(2, {{2, {}, "a"}}), paying(2, {{3, {}, "b"}}),
                paying(1, {{4, {}, "a"}}), paying(2, {{5, {}, "c"}})}}},
        {"genesis in the middle and heights far apart",
         Chain{{paying(7, {{10, {}, "x"}}), paying(0, {{20, {}, "x"}}), paying(kMax, {{30, {}, "y"}}),
                paying(0, {{40, {}, "y"}})}}},
        {"repeated addresses in one transaction and across blocks",
         Chain{{paying(0, {}), paying(1, {{1, {}, "a"}, {2, {}, "a"}, {3, {}, "A"}, {4, {}, "a "}}),
                Block{.header = samples::header(2, 2),
                      .transactions = {samples::coinbase(9, "a"), samples::spending_transaction("a")}}}}},
        {"sums wrap modulo 2^64", Chain{{paying(0, {{kMax, {}, "w"}}), paying(1, {{kMax, {}, "w"}, {2, {}, "w"}}),
                                         paying(2, {{kMax, {}, ""}})}}},
        {"block without transactions",
         Chain{{paying(0, {}), Block{.header = samples::header(1, 1), .transactions = {}}}}},
    };
}

// Fixed probes, including case and spacing variants and the empty address, plus every address any
// output pays.
std::set<std::string> addresses_to_ask(const Chain& chain) {
    std::set<std::string> addresses{"", "nobody", "a", "A", "a ", "w"};
    for (const Block& block : chain.blocks) {
        for (const Transaction& tx : block.transactions) {
            for (const TxOutput& output : tx.outputs) addresses.insert(output.address);
        }
    }
    return addresses;
}

std::set<std::uint64_t> heights_to_ask(const Chain& chain) {
    std::set<std::uint64_t> heights{0, 1, 2, 3, kMax};
    for (const Block& block : chain.blocks) {
        heights.insert(block.header.height);
        // For kMax this wraps to 0, which is already in the set.
        heights.insert(block.header.height + 1);
    }
    return heights;
}

// Every answer from the index must equal the chain's own linear scans.
void expect_same_answers(const ChainIndex& index, const Chain& chain, const std::string& name) {
    for (const std::uint64_t height : heights_to_ask(chain)) {
        const Block* scanned = chain.get_block_by_height(height);
        const auto position = index.position_of_height(height);
        ASSERT_EQ(position.has_value(), scanned != nullptr) << name << " height " << height;
        if (scanned != nullptr) {
            // Comparing addresses checks that the index points at the same first-matching block,
            // not just at a block with that height.
            EXPECT_EQ(&chain.blocks[*position], scanned) << name << " height " << height;
        }
    }
    for (const std::string& address : addresses_to_ask(chain)) {
        EXPECT_EQ(index.balance_of_address(address), chain.balance_of_address(address))
            << name << " address '" << address << "'";
    }
    EXPECT_EQ(index.total_mined_reward(), chain.total_mined_reward()) << name;
}

TEST(ChainIndex, AnswersAsTheScansOnEveryChainBuiltAtOnce) {
    for (const auto& [name, chain] : chain_cases()) {
        expect_same_answers(ChainIndex(chain), chain, name);
    }
}

TEST(ChainIndex, AnswersAsTheScansAfterEveryAppend) {
    for (const auto& [name, full] : chain_cases()) {
        Chain growing;
        ChainIndex index(growing);
        for (const Block& block : full.blocks) {
            growing.blocks.push_back(block);
            // The index receives a reference to the stored block and its position, right after it
            // is appended.
            index.add(growing.blocks.back(), growing.blocks.size() - 1);
            expect_same_answers(index, growing, name + " after " + std::to_string(growing.blocks.size()));
        }
    }
}

// A chain that switches to another branch loses blocks at its end.
TEST(ChainIndex, AnswersAsTheScansAfterEveryRemovalFromTheEnd) {
    for (const auto& [name, full] : chain_cases()) {
        Chain shrinking = full;
        ChainIndex index(shrinking);
        while (!shrinking.blocks.empty()) {
            // remove_last is called before pop_back, so the block passed to it still exists.
            index.remove_last(shrinking.blocks.back(), shrinking.blocks.size() - 1);
            shrinking.blocks.pop_back();
            expect_same_answers(index, shrinking, name + " down to " + std::to_string(shrinking.blocks.size()));
        }
        // Growing again after shrinking gives the same answers as ever.
        for (const Block& block : full.blocks) {
            shrinking.blocks.push_back(block);
            index.add(shrinking.blocks.back(), shrinking.blocks.size() - 1);
        }
        expect_same_answers(index, shrinking, name + " grown back");
    }
}

}  // namespace
}  // namespace zlt_core
