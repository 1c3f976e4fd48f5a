// The list of block hashes: what export-hashes writes is what --assume-valid
// reads, and a list that was cut, damaged or is of another format is refused
// whole, with the reason.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/hash_list.hpp"
#include "support/fixtures.hpp"
#include "support/test_support.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/json.hpp"

namespace {

using zlt_node::HashList;

// Builds the list text afresh from the six-block fixture chain; every test below derives its input
// from this text.
std::string chain_5_list_text() { return HashList::of_chain(zlt_test::chain_5()).text(); }

TEST(HashList, ReadsWhatItWritesAndVouchesOnlyForEachHeightsOwnHash) {
    const zlt_core::Chain& chain = zlt_test::chain_5();
    const auto list = HashList::parse(chain_5_list_text());
    ASSERT_TRUE(list.has_value()) << list.error();
    EXPECT_EQ(list->size(), chain.blocks.size());
    for (std::uint64_t height = 0; height < chain.blocks.size(); ++height) {
        const zlt_core::Hash32 hash = zlt_core::hash_block(chain.blocks[height]);
        EXPECT_TRUE(list->vouches_for(height, hash)) << height;
        // The hash of block h must not be accepted at h + 1: the list pairs each hash with its
        // height, not just membership.
        EXPECT_FALSE(list->vouches_for(height + 1, hash)) << "another height's hash " << height;
    }
    // Height 6 is one past the last index 5, so nothing is vouched for there.
    EXPECT_FALSE(list->vouches_for(chain.blocks.size(), {})) << "above the list";
}

TEST(HashList, HasOneLineAHashBetweenItsHeaderAndItsDigest) {
    const std::string text = chain_5_list_text();
    // The fixture holds heights 0 through 5, six blocks, hence "count 6".
    EXPECT_TRUE(text.starts_with("zelta-block-hashes 1\ncount 6\n")) << text;
    // The first hash line begins right after the 8 bytes of "count 6\n" and is 64 hex digits plus
    // its line feed, 65 bytes.
    const std::string first_hash_line = text.substr(text.find("count 6\n") + 8, 65);
    const zlt_core::Hash32 genesis = zlt_core::hash_block(zlt_test::chain_5().blocks[0]);
    // The line's first two digits are the genesis hash's first byte in lower-case hex, so hashes
    // are written byte by byte from the front.
    EXPECT_EQ(first_hash_line.substr(0, 2), fmt::format("{:02x}", genesis[0]));
    EXPECT_EQ(first_hash_line.back(), '\n');
    EXPECT_NE(text.find("\nsha256 "), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n"));
}

// A file cut at any byte is refused: the count or the digest line gives it away.
TEST(HashList, RefusesTheListCutAtAnyLength) {
    const std::string text = chain_5_list_text();
    // Lengths run from 0 up to one short of the full text, so every proper prefix, the empty one
    // included, is tried.
    for (std::size_t length = 0; length < text.size(); ++length) {
        EXPECT_FALSE(HashList::parse(text.substr(0, length)).has_value()) << "cut to " << length << " bytes";
    }
}

// Any one hash digit changed to another valid digit is caught by the digest.
TEST(HashList, RefusesAListWithAnyHashDigitChanged) {
    const std::string text = chain_5_list_text();
    const std::size_t first = text.find("count 6\n") + 8;
    const std::size_t digest = text.find("sha256 ");
    // The range spans only the hash lines, from after the count line to the start of the digest
    // line, and skips their line feeds, so only hex digits are changed.
    for (std::size_t at = first; at < digest; ++at) {
        if (text[at] == '\n') continue;
        std::string damaged = text;
        // Swapping 0 and 1 keeps the digit valid lower-case hex, so the line still parses and only
        // the digest check can catch it.
        damaged[at] = damaged[at] == '0' ? '1' : '0';
        const auto list = HashList::parse(damaged);
        ASSERT_FALSE(list.has_value()) << "digit at " << at;
        EXPECT_EQ(list.error(), "the hashes do not match the file's sha256: it is damaged");
    }
}

TEST(HashList, SaysWhyATextIsRefused) {
    const std::string good = chain_5_list_text();
    const std::string hashes_and_digest = good.substr(good.find("count 6\n") + 8);
    std::string upper_case = good;
    for (std::size_t at = good.find("count 6\n") + 8; at < good.find("count 6\n") + 8 + 64; ++at) {
        upper_case[at] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_case[at])));
    }
    struct Case {
        std::string name;
        std::string text;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"empty", "", "not a list of block hashes (the first line is not \"zelta-block-hashes 1\")"},
        {"a chain file", zlt_core::to_json_pretty(zlt_test::chain_5()),
         "not a list of block hashes (the first line is not \"zelta-block-hashes 1\")"},
        {"a later version", "zelta-block-hashes 2\n" + good.substr(good.find('\n') + 1),
         "format version 2 is not known (expected \"zelta-block-hashes 1\")"},
        {"no count", "zelta-block-hashes 1\n" + hashes_and_digest, "line 2 is not \"count <N>\""},
        {"a count too large for the file", "zelta-block-hashes 1\ncount 99999999999\n" + hashes_and_digest,
         "the file is cut short: it cannot hold the 99999999999 hashes it counts"},
        {"a count larger than the hashes", "zelta-block-hashes 1\ncount 7\n" + hashes_and_digest,
         "line 9 is not a hash of 64 lower-case hex digits"},
        {"a count smaller than the hashes", "zelta-block-hashes 1\ncount 5\n" + hashes_and_digest,
         "line 8 is not \"sha256 <64 hex digits>\""},
        {"upper-case hex", upper_case, "line 3 is not a hash of 64 lower-case hex digits"},
        {"text after the digest", good + "more\n", "more text follows the sha256 line"},
        {"no line feed at the end", good.substr(0, good.size() - 1),
         "the file is cut short: it ends before its sha256 line"},
    };
    for (const Case& c : cases) {
        const auto list = HashList::parse(c.text);
        ASSERT_FALSE(list.has_value()) << c.name;
        EXPECT_EQ(list.error(), c.reason) << c.name;
    }
}

TEST(HashList, WritesTheFileWholeAndReadsItBack) {
    zlt_test::TempDir dir;
    const std::string path = (dir / "hashes.txt").string();
    // An existing file is written first so the test shows the list replaces it whole rather than
    // adding to it.
    zlt_test::write_file(path, "an older list");
    const HashList list = HashList::of_chain(zlt_test::chain_5());
    ASSERT_TRUE(zlt_node::write_hash_list(path, list).has_value());
    EXPECT_EQ(zlt_test::read_file(path), list.text());
    EXPECT_EQ(zlt_test::names_in(dir.path()), std::vector<std::string>{"hashes.txt"}) << "no temporary file left";
    const auto read = zlt_node::read_hash_list(path);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->text(), list.text());
    // A path that does not exist is an error, not an empty list.
    EXPECT_FALSE(zlt_node::read_hash_list((dir / "missing").string()).has_value());
}

}  // namespace
