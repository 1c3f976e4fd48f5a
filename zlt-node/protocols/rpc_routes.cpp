/*
 * Turns an HTTP request head into a status code and a JSON body for the RPC server. answer_head
 * takes the target from the request line through request_target, matches it with route_of, and
 * hands both to reply_for. Each per-route helper in reply_for reads the shared chain through
 * SharedChain::read and builds its body. A head flagged as too large gets a 400 without being
 * parsed. route and reply_to_head are shortcuts over the same path.
 */
#include "protocols/rpc_routes.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "protocols/http_status.hpp"
#include "zlt_core/json.hpp"

namespace zlt_node::rpc {
namespace {

constexpr std::string_view kNotFoundBody = R"({"error":"Not found"})";
constexpr std::string_view kBlockNotFoundBody = R"({"error":"block not found"})";
constexpr std::string_view kInvalidHeightBody = R"({"error":"invalid height"})";

using http::kBadRequest;
using http::kNotFound;
using http::kOk;

constexpr std::string_view kBlockPrefix = "/block/";
constexpr std::string_view kBalancePrefix = "/balance/";

Reply status_reply(SharedChain& shared) {
    // One read handle serves both values, so the height and the total mined come from the same
    // read of the chain.
    const auto chain = shared.read();
    // The doubled braces are fmt escapes for the literal braces of the JSON object.
    return {kOk, fmt::format(R"({{"height":{},"total_mined":{}}})", chain->tip_height(), chain.total_mined_reward())};
}

Reply latest_block_reply(SharedChain& shared) {
    const auto chain = shared.read();
    // Only a hand-edited chain file can leave the chain without blocks.
    if (chain->blocks.empty()) return {kNotFound, std::string(kBlockNotFoundBody)};
    return {kOk, zlt_core::to_json_compact(chain->tip())};
}

Reply block_reply(std::string_view height_text, SharedChain& shared) {
    // Parsed before the lock is taken: a bad height never waits for the chain.
    const std::optional<std::uint64_t> height = parse_height(height_text);
    if (!height) return {kBadRequest, std::string(kInvalidHeightBody)};
    const auto chain = shared.read();
    // A null result means there is no block at that height, which becomes a 404, while a height
    // that does not parse has already become a 400.
    const zlt_core::Block* block = chain.block_by_height(*height);
    if (block == nullptr) return {kNotFound, std::string(kBlockNotFoundBody)};
    return {kOk, zlt_core::to_json_compact(*block)};
}

Reply balance_reply(std::string_view address, SharedChain& shared) {
    std::string body = R"({"address":)";
    // The address is written as a quoted, escaped JSON string, whatever text followed "/balance/".
    zlt_core::append_json_string(body, address);
    body += R"(,"balance":)";
    // The read handle is a temporary here, so it lives only for the balance lookup.
    const std::uint64_t balance = shared.read().balance_of_address(address);
    // "{}}}" writes the balance and then one literal closing brace, giving for example
    // {"address":"abc","balance":12}.
    fmt::format_to(std::back_inserter(body), "{}}}", balance);
    return {kOk, std::move(body)};
}

Reply reply_for(Route matched, std::string_view target, SharedChain& chain) {
    switch (matched) {
        case Route::status: return status_reply(chain);
        case Route::latest: return latest_block_reply(chain);
        // route_of has matched the prefix, so stripping it leaves the height text: "/block/12"
        // gives "12".
        case Route::block: return block_reply(target.substr(kBlockPrefix.size()), chain);
        case Route::balance: return balance_reply(target.substr(kBalancePrefix.size()), chain);
        case Route::other: break;
    }
    // Route::other falls out of the switch to the generic 404.
    return {kNotFound, std::string(kNotFoundBody)};
}

}  // namespace

Answer answer_head(std::string_view head, HeadState state, SharedChain& chain) {
    // A head that is too large is never parsed for a target and is counted as Route::other.
    if (state == HeadState::too_large) return {Route::other, {kBadRequest, std::string(kHeadTooLargeBody)}};
    const std::string target = request_target(head);
    const Route matched = route_of(target);
    return {matched, reply_for(matched, target, chain)};
}

Reply reply_to_head(std::string_view head, HeadState state, SharedChain& chain) {
    return answer_head(head, state, chain).reply;
}

std::string request_target(std::string_view request_bytes) {
    std::string target = http::parse_request_line(request_bytes).target;
    // An empty target becomes "/", which route_of maps to other and therefore a 404.
    if (target.empty()) return "/";
    return target;
}

Route route_of(std::string_view target) {
    if (target == "/status") return Route::status;
    if (target == "/block/latest" || target == "/blocks/latest") return Route::latest;
    // The latest spellings are tested before this prefix. Otherwise "/block/latest" would reach
    // block_reply, fail to parse as a height, and get a 400.
    if (target.starts_with(kBlockPrefix)) return Route::block;
    if (target.starts_with(kBalancePrefix)) return Route::balance;
    return Route::other;
}

Reply route(std::string_view target, SharedChain& chain) { return reply_for(route_of(target), target, chain); }

}  // namespace zlt_node::rpc
