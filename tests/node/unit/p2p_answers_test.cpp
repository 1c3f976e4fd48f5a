/*
 * Checks answer_request against one table of request lines. Well-formed STATUS? and GET_BLOCK
 * lines get a reply built from the fixture chain, and lines with an unreadable height get no
 * reply. Any other line counts as unknown.
 */
#include "protocols/p2p_answers.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>

#include "support/fixtures.hpp"
#include "zlt_core/json.hpp"

namespace zlt_node::p2p {
namespace {

// One row per shape a request line can take, answered from the five-block
// fixture chain.
TEST(AnswerRequest, RepliesToRequestsIgnoresSomeLinesAndTellsTheRestApart) {
    using Kind = RequestAnswer::Kind;
    const ChainHandle chain = SharedChain::make(zlt_test::chain_5());
    // The expected reply uses the same compact JSON encoder and ends in a newline; the rows for
    // "3" and "+003" both expect it, so the reply echoes the parsed height rather than the request
    // text.
    const std::string block_3 = "BLOCK height=3 " + zlt_core::to_json_compact(zlt_test::chain_5().blocks.at(3)) + "\n";
    struct Case {
        std::string line;
        RequestAnswer expected;
    };
    // 18446744073709551615 is the largest 64-bit value and is only not found, while one more
    // overflows and gets no reply at all.
    const Case cases[] = {
        {"STATUS?", RequestAnswer::replying("STATUS height=5 total_mined=36000\n")},
        {"GET_BLOCK height=3", RequestAnswer::replying(block_3)},
        {"GET_BLOCK height=+003", RequestAnswer::replying(block_3)},
        {"GET_BLOCK height=6", RequestAnswer::replying("BLOCK_NOT_FOUND height=6\n")},
        {"GET_BLOCK height=18446744073709551615",
         RequestAnswer::replying("BLOCK_NOT_FOUND height=18446744073709551615\n")},
        {"", {Kind::no_reply, ""}},
        {"GET_BLOCK height=", {Kind::no_reply, ""}},
        {"GET_BLOCK height=abc", {Kind::no_reply, ""}},
        {"GET_BLOCK height=18446744073709551616", {Kind::no_reply, ""}},
        {"STATUS", {Kind::unknown_message, ""}},
        {"get_block height=1", {Kind::unknown_message, ""}},
        {"hello there", {Kind::unknown_message, ""}},
    };
    // Streaming the line into the failure message names the row that failed.
    for (const auto& [line, expected] : cases) EXPECT_EQ(answer_request(line, *chain), expected) << line;
}

}  // namespace
}  // namespace zlt_node::p2p
