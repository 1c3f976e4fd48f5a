/*
 * Tests the line-protocol helpers: reading a height out of a STATUS reply, sorting an inbound
 * request line into a kind, splitting and reading a BLOCK reply, and trimming a received line.
 * Most tests walk a table of rows and print the input of a failing row. The last two push bytes
 * through a real socket pair into a LineReader, so read_trimmed_line is tried over a stream that
 * ends.
 */
#include "protocols/p2p_protocol.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>

#include "platform/line_reader.hpp"
#include "support/fixtures.hpp"
#include "zlt_core/json.hpp"

namespace zlt_node::p2p {
namespace {

// A height of 0 stands for a reply that gave no usable height.
struct StatusCase {
    std::string reply;
    std::uint64_t height;
};

// The rows show that the last well-formed height token wins, that a later bad one is skipped, and
// that overflow, trailing letters or lowercase keywords give 0. A tab straight after STATUS also
// gives 0, even though U+3000 separates the later tokens.
TEST(StatusReplyHeight, TakesTheLastValidHeightToken) {
    const StatusCase cases[] = {
        {"STATUS height=7 total_mined=5", 7},
        {"STATUS total_mined=5 height=7", 7},
        {"STATUS  height=7", 7},
        {"STATUS height=7 height=9", 9},
        {"STATUS height=9 height=x", 9},
        {"STATUS height=+007", 7},
        {"STATUS total_mined=5\u3000height=7", 7},  // any Unicode White_Space separates
        {"STATUS height=18446744073709551615", 18446744073709551615u},
        {"STATUS height=18446744073709551616", 0},
        {"STATUS height=7abc", 0},
        {"STATUS height=", 0},
        {"STATUS height= 7", 0},
        {"STATUS\theight=7", 0},
        {"STATUS", 0},
        {"OK", 0},
        {"status height=7", 0},
        {"STATUS Height=7", 0},
    };
    // Each row's reply goes into the failure message.
    for (const auto& [reply, height] : cases) EXPECT_EQ(status_reply_height(reply), height) << reply;
}

// The height defaults to 0 because rows of other kinds leave it out and it is only compared for
// get_block.
struct RequestCase {
    std::string line;
    InboundRequest::Kind kind;
    std::uint64_t height = 0;
};

// Bad text after "height=" makes a line ignored, but a different shape of line makes it unknown.
// For example, a double space after GET_BLOCK, or "height 1" without the equals sign. A leading +
// is accepted and a leading - is not.
TEST(ClassifyRequest, TellsRequestsFromIgnoredAndUnknownLines) {
    using Kind = InboundRequest::Kind;
    const RequestCase cases[] = {
        {"STATUS?", Kind::status},
        {"GET_BLOCK height=0", Kind::get_block, 0},
        {"GET_BLOCK height=+5", Kind::get_block, 5},
        {"GET_BLOCK height=005", Kind::get_block, 5},
        {"GET_BLOCK height=18446744073709551615", Kind::get_block, 18446744073709551615u},
        {"", Kind::ignored},
        {"GET_BLOCK height=", Kind::ignored},
        {"GET_BLOCK height=-1", Kind::ignored},
        {"GET_BLOCK height=+", Kind::ignored},
        {"GET_BLOCK height=abc", Kind::ignored},
        {"GET_BLOCK height=1 2", Kind::ignored},
        {"GET_BLOCK height= 1", Kind::ignored},
        {"GET_BLOCK height=18446744073709551616", Kind::ignored},
        {"status?", Kind::unknown},
        {"STATUS", Kind::unknown},
        {"STATUS? now", Kind::unknown},
        {"STATUS ?", Kind::unknown},
        {"GET_BLOCK  height=1", Kind::unknown},
        {"get_block height=1", Kind::unknown},
        {"GET_BLOCK height 1", Kind::unknown},
    };
    for (const auto& [line, kind, height] : cases) {
        const InboundRequest request = classify_request(line);
        EXPECT_EQ(request.kind, kind) << line;
        // Only a get_block request carries a height worth comparing.
        if (kind == Kind::get_block) {
            EXPECT_EQ(request.height, height) << line;
        }
    }
}

// The expected height and JSON texts for one BLOCK reply.
struct SplitCase {
    std::string reply;
    std::string height_text;
    std::string json_text;
};

// The height text runs from "height=" to the first U+0020 and the JSON text is the rest, so a
// trailing blank leaves empty JSON. No check is made here on whether the height text is a number.
TEST(SplitBlockReply, SplitsAtTheFirstBlankOnly) {
    const SplitCase cases[] = {
        {"BLOCK height=3 {\"a\": 1} x", "3", "{\"a\": 1} x"},
        {"BLOCK height=0", "0", ""},
        {"BLOCK height=0 ", "0", ""},
        {"BLOCK height=", "", ""},
        {"BLOCK height=3\t{}", "3\t{}", ""},  // only U+0020 separates
        {"BLOCK height=x {}", "x", "{}"},
    };
    for (const auto& [reply, height_text, json_text] : cases) {
        const auto parts = split_block_reply(reply);
        // ASSERT ends the whole test at the first row that fails to split, because the lines below
        // dereference the result.
        ASSERT_TRUE(parts.has_value()) << reply;
        EXPECT_EQ(parts->height_text, height_text) << reply;
        EXPECT_EQ(parts->json_text, json_text) << reply;
    }
    // The prefix must be exactly "BLOCK height=" with one blank, in upper case; BLOCK_NOT_FOUND
    // does not match it.
    for (const std::string other : {"BLOCK_NOT_FOUND height=3", "BLOCK  height=3 {}", "block height=3 {}"}) {
        EXPECT_FALSE(split_block_reply(other).has_value()) << other;
    }
}

// Any text that starts with the uppercase keyword counts, whatever follows it.
TEST(IsNotFoundReply, LooksOnlyAtTheKeyword) {
    EXPECT_TRUE(is_not_found_reply("BLOCK_NOT_FOUND height=3"));
    EXPECT_TRUE(is_not_found_reply("BLOCK_NOT_FOUND"));
    EXPECT_TRUE(is_not_found_reply("BLOCK_NOT_FOUNDanything"));
    EXPECT_FALSE(is_not_found_reply("BLOCK_NOT_FOUN"));
    EXPECT_FALSE(is_not_found_reply("block_not_found height=3"));
}

// One row per shape a reply to "GET_BLOCK height=N" can take.
TEST(ReadBlockReply, GivesTheBlockOrWhyThereIsNone) {
    using Kind = BlockReplyError::Kind;
    using Result = std::expected<zlt_core::Block, BlockReplyError>;
    // Genesis is included to show that height 0 is a valid request and reply.
    const zlt_core::Block& genesis = zlt_test::chain_5().blocks.at(0);
    const zlt_core::Block& block = zlt_test::chain_5().blocks.at(3);
    const std::string json = zlt_core::to_json_compact(block);
    // Builds the expected invalid_json error by running the same parser on the same text, so no
    // row hard-codes a parser message.
    const auto json_error = [](std::string_view text) {
        return std::unexpected(BlockReplyError{Kind::invalid_json, zlt_core::from_json<zlt_core::Block>(text).error()});
    };
    struct Case {
        std::string reply;
        std::uint64_t requested;
        Result expected;
    };
    // The rows give the order of checks: not-found, then the prefix, then the height text, then
    // height against requested, and JSON last. For example, "BLOCK height=4 not JSON" with 3
    // requested is wrong_height, not invalid_json.
    const Case cases[] = {
        {"BLOCK height=3 " + json, 3, block},
        {"BLOCK height=+003 " + json, 3, block},
        {"BLOCK height=0 " + zlt_core::to_json_compact(genesis), 0, genesis},
        {"BLOCK height=4 " + json, 4, block},  // the height inside is left to the chain's checks
        {"BLOCK_NOT_FOUND height=3", 3, std::unexpected(BlockReplyError{Kind::not_found})},
        {"BLOCK_NOT_FOUND", 3, std::unexpected(BlockReplyError{Kind::not_found})},
        {"BLOCK_NOT_FOUND height=9", 3, std::unexpected(BlockReplyError{Kind::not_found})},
        {"STATUS height=5 total_mined=36000", 3,
         std::unexpected(BlockReplyError{Kind::unexpected, "STATUS height=5 total_mined=36000"})},
        {"", 3, std::unexpected(BlockReplyError{Kind::unexpected, ""})},
        {"block height=3 " + json, 3, std::unexpected(BlockReplyError{Kind::unexpected, "block height=3 " + json})},
        {"BLOCK  height=3 {}", 3, std::unexpected(BlockReplyError{Kind::unexpected, "BLOCK  height=3 {}"})},
        {"BLOCK height=x " + json, 3, std::unexpected(BlockReplyError{Kind::invalid_height, "x"})},
        {"BLOCK height= " + json, 3, std::unexpected(BlockReplyError{Kind::invalid_height, ""})},
        {"BLOCK height=-0 {}", 0, std::unexpected(BlockReplyError{Kind::invalid_height, "-0"})},
        {"BLOCK height=3\t{}", 3, std::unexpected(BlockReplyError{Kind::invalid_height, "3\t{}"})},
        {"BLOCK height=4 " + json, 3, std::unexpected(BlockReplyError{Kind::wrong_height, "", 4})},
        {"BLOCK height=4 not JSON", 3, std::unexpected(BlockReplyError{Kind::wrong_height, "", 4})},
        {"BLOCK height=18446744073709551615 {}", 3,
         std::unexpected(BlockReplyError{Kind::wrong_height, "", 18446744073709551615u})},
        {"BLOCK height=3", 3, json_error("")},
        {"BLOCK height=3 {}", 3, json_error("{}")},
        {"BLOCK height=3 " + json + " x", 3, json_error(json + " x")},
    };
    for (const auto& [reply, requested, expected] : cases) {
        // The reply carries a whole block's JSON, so only its first 60 characters go into a
        // failure message.
        EXPECT_EQ(read_block_reply(reply, requested), expected) << reply.substr(0, 60);
    }
}

// White space is trimmed at both ends, including \r\n, U+3000 and U+2028, while inner double
// blanks stay. Empty input gives an empty string, and only bytes that are not valid UTF-8 give
// nullopt.
TEST(TrimReceivedLine, TrimsUnicodeWhiteSpaceAndRefusesWhatIsNotUtf8) {
    struct Case {
        std::string line;
        std::optional<std::string_view> received;
    };
    const Case cases[] = {
        {" \tSTATUS?\r\n", "STATUS?"},
        {"\u3000GET_BLOCK  height=1\u2028\n", "GET_BLOCK  height=1"},
        {"\n", ""},
        {"", ""},
        {"STATUS?\xff\n", std::nullopt},
        {"\xc3", std::nullopt},
        {"\xed\xa0\x80", std::nullopt},  // a surrogate
        {"\xc0\xaf", std::nullopt},      // an over-long form
    };
    for (const auto& [line, received] : cases) EXPECT_EQ(trim_received_line(line), received) << line;
}

// All bytes are written before any read, so they must fit in the socket pair's buffer. The writer
// is destroyed on return.
net::LineReader reader_over(std::string_view bytes) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    net::Socket writer(fds[1]);
    EXPECT_TRUE(net::write_all(writer, bytes));
    return net::LineReader(net::Socket(fds[0]), 4096);  // the writer closes: end of stream
}

// A blank line comes back as an empty line, and the last line is returned even without a newline,
// before end of stream is reported.
TEST(ReadTrimmedLine, TrimsUnicodeWhiteSpaceAndKeepsTheInside) {
    auto reader = reader_over(" \tSTATUS?\r\n\u3000GET_BLOCK  height=1\u2028\n\n last");
    for (const std::string expected : {"STATUS?", "GET_BLOCK  height=1", "", "last"}) {
        EXPECT_EQ(read_trimmed_line(reader).value(), net::LineRead::of(expected));
    }
    // After the four lines, the next read reports end of stream rather than another line.
    EXPECT_TRUE(read_trimmed_line(reader).value().end_of_stream());
}

// These are the same four bad sequences as in the trim test, each with its own reader; over a
// stream they become an error with this exact text.
TEST(ReadTrimmedLine, RefusesBytesThatAreNotUtf8) {
    for (const std::string bytes : {"STATUS?\xff\n", "\xc3\n", "\xed\xa0\x80\n", "\xc0\xaf\n"}) {
        auto reader = reader_over(bytes);
        const auto line = read_trimmed_line(reader);
        ASSERT_FALSE(line.has_value());
        EXPECT_EQ(line.error().text, "stream did not contain valid UTF-8");
    }
}

}  // namespace
}  // namespace zlt_node::p2p
