#include "rpc_routes.hpp"

#include <optional>

#include <fmt/format.h>

#include "text.hpp"
#include "zlt_core/json.hpp"

namespace zlt_node::rpc {
namespace {

constexpr std::string_view kNotFoundBody = R"({"error":"Not found"})";
constexpr std::string_view kBlockNotFoundBody = R"({"error":"block not found"})";
constexpr std::string_view kInvalidHeightBody = R"({"error":"invalid height"})";

constexpr std::uint16_t kOk = 200;
constexpr std::uint16_t kBadRequest = 400;
constexpr std::uint16_t kNotFound = 404;

// The first line without its line feed and a carriage return before that.
std::string_view first_line(std::string_view text) {
    const std::size_t line_feed = text.find('\n');
    if (line_feed == std::string_view::npos) return text;
    std::string_view line = text.substr(0, line_feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::optional<std::string_view> rest_after(std::string_view target, std::string_view prefix) {
    if (!target.starts_with(prefix)) return std::nullopt;
    return target.substr(prefix.size());
}

Reply status_reply(SharedChain& shared) {
    const auto chain = shared.read();
    return {kOk, fmt::format(R"({{"height":{},"total_mined":{}}})", chain->tip_height(),
                             chain.total_mined_reward())};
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
    const zlt_core::Block* block = chain.block_by_height(*height);
    if (block == nullptr) return {kNotFound, std::string(kBlockNotFoundBody)};
    return {kOk, zlt_core::to_json_compact(*block)};
}

Reply balance_reply(std::string_view address, SharedChain& shared) {
    std::string body = R"({"address":)";
    zlt_core::append_json_string(body, address);
    body += R"(,"balance":)";
    const std::uint64_t balance = shared.read().balance_of_address(address);
    fmt::format_to(std::back_inserter(body), "{}}}", balance);
    return {kOk, std::move(body)};
}

}  // namespace

HeadState scan_request_head(std::string_view received) {
    const std::string_view scanned = received.substr(0, kMaxRequestHeadBytes);
    // A line feed directly followed by an empty line (bare or with a carriage
    // return) ends the head; so does an empty first line.
    const bool ended = scanned.starts_with("\n") || scanned.starts_with("\r\n") ||
                       scanned.find("\n\n") != std::string_view::npos ||
                       scanned.find("\n\r\n") != std::string_view::npos;
    if (ended) return HeadState::complete;
    return received.size() >= kMaxRequestHeadBytes ? HeadState::too_large : HeadState::incomplete;
}

Reply reply_to_head(std::string_view head, HeadState state, SharedChain& chain) {
    if (state == HeadState::too_large) return {kBadRequest, std::string(kHeadTooLargeBody)};
    return route(request_target(head), chain);
}

std::string request_target(std::string_view request_bytes) {
    const std::string text = utf8_lossy(request_bytes);
    const auto pieces = split_unicode_whitespace(first_line(text));
    if (pieces.size() < 2) return "/";
    return std::string(pieces[1]);
}

Reply route(std::string_view target, SharedChain& chain) {
    if (target == "/status") return status_reply(chain);
    if (target == "/block/latest" || target == "/blocks/latest") return latest_block_reply(chain);
    if (const auto height_text = rest_after(target, "/block/")) return block_reply(*height_text, chain);
    if (const auto address = rest_after(target, "/balance/")) return balance_reply(*address, chain);
    return {kNotFound, std::string(kNotFoundBody)};
}

}  // namespace zlt_node::rpc
