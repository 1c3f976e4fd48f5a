// The chain file's layout. Its text is an opening, each block after its
// separator, and a closing, so the file can grow at its end; and the fast
// reader of that layout reads exactly it: every indented text as from_json
// does, and nothing else.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/ledger_samples.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/pretty_chain_layout.hpp"

namespace zlt_core {
namespace {

namespace samples = zlt_test::samples;

struct ChainCase {
    std::string name;
    Chain chain;
};

// Every member, every escape the writer uses and the extremes of every number.
Chain chain_of_extremes() {
    std::string address;
    for (int byte = 0; byte < 0x20; ++byte) address.push_back(static_cast<char>(byte));
    address +=
        "\"\\/\x7f"
        "\xc3\xa9"
        "\xe2\x82\xac"
        "\xf0\x9f\x98\x80"
        "plain";
    constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
    constexpr auto max32 = std::numeric_limits<std::uint32_t>::max();
    Block block{
        .header = {.version = max32,
                   .height = max64,
                   .prev_block_hash = samples::stepped_hash(255, 1),
                   .merkle_root = Hash32{},
                   .timestamp = max64,
                   .difficulty = 0,
                   .nonce = 10},
        .transactions = {
            samples::spending_transaction(address),
            Transaction{.version = 0,
                        .inputs = {TxInput{.prev_txid = {}, .output_index = max32}},
                        .outputs = {TxOutput{.value = 0, .script_pubkey = {0, 9, 10, 99, 100, 255}, .address = ""}},
                        .lock_time = max64}}};
    return Chain{{samples::paying_block(0, 0), block, Block{.header = samples::header(2, 2), .transactions = {}}}};
}

std::vector<ChainCase> layout_cases() {
    return {
        {"no blocks", Chain{}},
        {"a new chain", Chain::new_chain([] { return std::uint64_t{1'765'497'600}; })},
        {"mined-like blocks", samples::mined_like_chain(12)},
        {"escaped addresses, inputs and scripts", samples::two_block_chain("q\"\\\n\x01\xc3\xa9")},
        {"extremes", chain_of_extremes()},
    };
}

TEST(PrettyChainLayout, ChainTextIsOpeningBlocksAndClosing) {
    for (const auto& [name, chain] : layout_cases()) {
        std::string text;
        if (chain.blocks.empty()) {
            text = pretty_chain::kEmptyChain;
        } else {
            text = pretty_chain::kOpening;
            for (std::size_t position = 0; position < chain.blocks.size(); ++position) {
                pretty_chain::append_block(text, chain.blocks[position], position);
            }
            text += pretty_chain::kClosing;
        }
        EXPECT_EQ(text, to_json_pretty(chain)) << name;
    }
}

TEST(ExactPrettyReader, ReadsTheIndentedTextOfEveryChain) {
    for (const auto& [name, chain] : layout_cases()) {
        const auto read = from_json_pretty_exact(to_json_pretty(chain));
        ASSERT_TRUE(read.has_value()) << name;
        EXPECT_EQ(*read, chain) << name;
    }
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "the sample text has no " << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Texts that from_json reads (or refuses) but that are not in the writer's
// layout: the fast reader leaves every one of them to from_json.
TEST(ExactPrettyReader, LeavesEveryOtherLayoutToTheGeneralReader) {
    const Chain chain = chain_of_extremes();
    const std::string text = to_json_pretty(chain);
    struct Edit {
        std::string name;
        std::string text;
    };
    const std::vector<Edit> edits = {
        {"compact", to_json_compact(chain)},
        {"a line break after the end", text + "\n"},
        {"a blank before the start", " " + text},
        {"a carriage return before a line feed", replaced(text, "[\n", "[\r\n")},
        {"a tab for two blanks", replaced(text, "\n    {", "\n  \t{")},
        {"one blank short", replaced(text, "\n      \"header\"", "\n     \"header\"")},
        {"members swapped",
         replaced(text, "\"difficulty\": 0,\n        \"nonce\": 10", "\"nonce\": 10,\n        \"difficulty\": 0")},
        {"a leading zero", replaced(text, "\"nonce\": 10", "\"nonce\": 010")},
        {"minus zero", replaced(text, "\"difficulty\": 0", "\"difficulty\": -0")},
        {"a number with a fraction", replaced(text, "\"nonce\": 10", "\"nonce\": 10.0")},
        {"an escape the writer does not use", replaced(text, "plain", "\\u0070lain")},
        {"an upper-case hex escape", replaced(text, "\\u001f", "\\u001F")},
        {"an escaped solidus", replaced(text, "\\\\/", "\\\\\\/")},
        {"a short escape as \\u", replaced(text, "\\n", "\\u000a")},
        {"an unknown member", replaced(text, "\"nonce\": 10", "\"nonce\": 10,\n        \"comment\": 1")},
        {"an empty list with a blank", replaced(text, "\"transactions\": []", "\"transactions\": [ ]")},
        {"a byte of 256", replaced(text, "\n          255,", "\n          256,")},
        {"a version over 32 bits", replaced(text, "4294967295", "4294967296")},
        {"a height over 64 bits", replaced(text, "18446744073709551615", "18446744073709551616")},
        {"a hash of 31 bytes", replaced(text, "\"merkle_root\": [\n          0,", "\"merkle_root\": [")},
        {"a hash of 33 bytes", replaced(text, "\"merkle_root\": [\n", "\"merkle_root\": [\n          0,\n")},
        {"bytes that are not UTF-8", replaced(text, "plain",
                                              "pl\xff"
                                              "ain")},
        {"an overlong UTF-8 form", replaced(text, "plain",
                                            "pl\xc0\xaf"
                                            "ain")},
        {"a surrogate in UTF-8", replaced(text, "plain",
                                          "pl\xed\xa0\x80"
                                          "ain")},
        {"a raw control character", replaced(text, "plain", "pl\tain")},
        {"cut short", text.substr(0, text.size() - 1)},
    };
    for (const auto& [name, edited] : edits) {
        EXPECT_FALSE(from_json_pretty_exact(edited).has_value()) << name;
    }
}

// Whatever a one-byte change makes of the indented text, the fast reader
// either leaves it to from_json or reads what the text says: the same chain
// as from_json, whose indented text is the changed text itself.
TEST(ExactPrettyReader, AnyOneByteChangeIsLeftAloneOrReadAsTheGeneralReaderReadsIt) {
    const std::string text = to_json_pretty(samples::two_block_chain("a\"\xc3\xa9"));
    const std::string replacements = std::string(" 0159\n,\"\\]}[{-\x80\xc3") + '\0';
    int read_exactly = 0;
    const auto check = [&](const std::string& changed, const std::string& what) {
        const auto exact = from_json_pretty_exact(changed);
        if (!exact) return;
        ++read_exactly;
        const auto general = from_json<Chain>(changed);
        ASSERT_TRUE(general.has_value()) << what;
        EXPECT_EQ(*exact, *general) << what;
        EXPECT_EQ(to_json_pretty(*exact), changed) << what;
    };
    for (std::size_t at = 0; at < text.size(); ++at) {
        check(std::string(text).erase(at, 1), "byte " + std::to_string(at) + " removed");
        for (const char byte : replacements) {
            std::string changed = text;
            changed[at] = byte;
            check(changed, "byte " + std::to_string(at) + " replaced");
            check(std::string(text).insert(at, 1, byte), "byte inserted at " + std::to_string(at));
        }
    }
    // Digits changed into other digits are still the layout: some changes are read.
    EXPECT_GT(read_exactly, 0);
}

// A chain file cut anywhere: the whole blocks read from its start are
// exactly those whose text ends at or before the cut, and a byte changed
// inside block k leaves blocks 0 to k-1.
TEST(WholeBlocksOfPrettyPrefix, AreTheBlocksWhoseTextEndsBeforeTheDamage) {
    Chain chain;
    for (std::uint64_t height = 0; height < 4; ++height) {
        chain.blocks.push_back(height % 2 == 0 ? samples::busy_block(height, "to \"x\"\n")
                                               : samples::paying_block(height, 7200 + height));
    }
    const std::string text = zlt_core::to_json_pretty(chain);
    std::vector<std::size_t> block_ends;  // where the text of each block ends
    std::string grown(zlt_core::pretty_chain::kOpening);
    for (std::size_t position = 0; position < chain.blocks.size(); ++position) {
        zlt_core::pretty_chain::append_block(grown, chain.blocks[position], position);
        block_ends.push_back(grown.size());
    }
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        std::size_t whole = 0;
        while (whole < block_ends.size() && block_ends[whole] <= cut) ++whole;
        const std::vector<Block> expected(chain.blocks.begin(),
                                          chain.blocks.begin() + static_cast<std::ptrdiff_t>(whole));
        ASSERT_EQ(zlt_core::whole_blocks_of_pretty_prefix(std::string_view(text).substr(0, cut)), expected) << cut;
    }
    for (std::size_t k = 0; k < chain.blocks.size(); ++k) {
        std::string damaged = text;
        damaged[block_ends[k] - 3] = '#';
        EXPECT_EQ(zlt_core::whole_blocks_of_pretty_prefix(damaged).size(), k) << k;
    }
}

}  // namespace
}  // namespace zlt_core
