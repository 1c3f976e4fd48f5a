#include "p2p_answers.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>

#include "fixtures.hpp"
#include "zlt_core/json.hpp"

namespace zlt_node::p2p {
namespace {

// One row per shape a request line can take, answered from the five-block
// fixture chain.
TEST(AnswerRequest, RepliesToRequestsIgnoresSomeLinesAndTellsTheRestApart) {
    using Answer = std::expected<std::optional<std::string>, UnknownMessage>;
    const ChainHandle chain = SharedChain::make(zlt_test::chain_5());
    const std::string block_3 = "BLOCK height=3 " + zlt_core::to_json_compact(zlt_test::chain_5().blocks.at(3)) + "\n";
    struct Case {
        std::string line;
        Answer expected;
    };
    const Case cases[] = {
        {"STATUS?", "STATUS height=5 total_mined=36000\n"},
        {"GET_BLOCK height=3", block_3},
        {"GET_BLOCK height=+003", block_3},
        {"GET_BLOCK height=6", "BLOCK_NOT_FOUND height=6\n"},
        {"GET_BLOCK height=18446744073709551615", "BLOCK_NOT_FOUND height=18446744073709551615\n"},
        {"", std::nullopt},
        {"GET_BLOCK height=", std::nullopt},
        {"GET_BLOCK height=abc", std::nullopt},
        {"GET_BLOCK height=18446744073709551616", std::nullopt},
        {"STATUS", std::unexpected(UnknownMessage{})},
        {"get_block height=1", std::unexpected(UnknownMessage{})},
        {"hello there", std::unexpected(UnknownMessage{})},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(answer_request(line, *chain), expected) << line;
}

}  // namespace
}  // namespace zlt_node::p2p
