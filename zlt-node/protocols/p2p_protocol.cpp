/*
 * Builds and reads the text lines of the peer-to-peer protocol. Every received line goes through
 * trimmed, which turns a read result into a line that has been checked as UTF-8 and trimmed, or
 * into a read error carrying kInvalidUtf8. The two read functions differ only in whether they have
 * a deadline. The builders format whole lines that end in a line feed. The parsers expect lines
 * that are already trimmed: classify_request serves the answering side, and status_reply_height
 * and read_block_reply serve the requesting side. read_block_reply picks its error kind through
 * split_block_reply and is_not_found_reply.
 */
#include "protocols/p2p_protocol.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "zlt_core/json.hpp"
#include "zlt_core/utf8.hpp"

namespace zlt_node::p2p {
namespace {

// Room for the keyword, a height and the line feed before the block's JSON.
constexpr std::size_t kBlockReplyInitialCapacity = 128;

// The field looked for among a status reply's whitespace-separated tokens; the text after it goes
// to parse_height.
constexpr std::string_view kHeightToken = "height=";

// A line read, as the protocol takes it; bytes that are not UTF-8 are a read error.
std::expected<net::LineRead, net::ReadError> trimmed(std::expected<net::LineRead, net::ReadError> read) {
    if (!read) return std::unexpected(std::move(read.error()));
    // An end of stream has no text to check, so it passes through unchanged.
    if (read->end_of_stream()) return read;
    const auto received = trim_received_line(read->text);
    if (!received) return std::unexpected(net::ReadError{net::ReadError::Kind::failed, std::string(kInvalidUtf8)});
    // The trimmed view points into read->text, which dies with this function, so it is copied into
    // a new string before returning.
    return net::LineRead::of(std::string(*received));
}

}  // namespace

std::optional<std::string_view> trim_received_line(std::string_view line) {
    if (!zlt_core::is_valid_utf8(line)) return std::nullopt;
    return trim_unicode_whitespace(line);
}

std::expected<net::LineRead, net::ReadError> read_trimmed_line(net::LineReader& reader) {
    return trimmed(reader.read_line());
}

std::expected<net::LineRead, net::ReadError> read_trimmed_line_until(net::LineReader& reader,
                                                                     std::chrono::steady_clock::time_point deadline) {
    return trimmed(reader.read_line_until(deadline));
}

std::string status_request_line() { return fmt::format("{}\n", kStatusRequest); }

// For example, height 7 gives "GET_BLOCK height=7\n", which classify_request on the peer turns
// back into get_block with height 7.
std::string block_request_line(std::uint64_t height) { return fmt::format("{}{}\n", kBlockRequestPrefix, height); }

std::string status_reply_line(std::uint64_t height, std::uint64_t total_mined) {
    // For example, height 3 with 150 mined gives "STATUS height=3 total_mined=150\n".
    return fmt::format("{}height={} total_mined={}\n", kStatusReplyPrefix, height, total_mined);
}

std::string block_reply_line(std::uint64_t height, const zlt_core::Block& block) {
    std::string line;
    line.reserve(kBlockReplyInitialCapacity);
    // For example, height 5 gives "BLOCK height=5 " followed by the compact JSON. The single space
    // after the height is where split_block_reply divides the line.
    fmt::format_to(std::back_inserter(line), "{}{} ", kBlockReplyPrefix, height);
    zlt_core::append_json_compact(line, block);
    line.push_back('\n');
    return line;
}

std::string not_found_reply_line(std::uint64_t height) {
    // A space sits between the prefix and "height=", and readers test only the prefix, so the
    // height here is never parsed.
    return fmt::format("{} height={}\n", kNotFoundReplyPrefix, height);
}

InboundRequest classify_request(std::string_view trimmed_line) {
    using Kind = InboundRequest::Kind;
    // The exact status match is tried first, and an empty line is tried before the prefix test.
    if (trimmed_line == kStatusRequest) return {Kind::status};
    if (trimmed_line.empty()) return {Kind::ignored};
    if (trimmed_line.starts_with(kBlockRequestPrefix)) {
        const auto height = parse_height(trimmed_line.substr(kBlockRequestPrefix.size()));
        // A block request with a height that does not parse is ignored, not reported as unknown.
        if (!height) return {Kind::ignored};
        return {Kind::get_block, *height};
    }
    return {Kind::unknown};
}

std::uint64_t status_reply_height(std::string_view trimmed_reply) {
    if (!trimmed_reply.starts_with(kStatusReplyPrefix)) return 0;
    std::uint64_t peer_height = 0;
    for (const std::string_view token : split_unicode_whitespace(trimmed_reply.substr(kStatusReplyPrefix.size()))) {
        if (!token.starts_with(kHeightToken)) continue;
        // A later valid token overwrites an earlier one, and an invalid token keeps the previous
        // value: "STATUS height=4 height=x" gives 4.
        if (const auto height = parse_height(token.substr(kHeightToken.size()))) peer_height = *height;
    }
    return peer_height;
}

std::optional<BlockReplyParts> split_block_reply(std::string_view trimmed_reply) {
    if (!trimmed_reply.starts_with(kBlockReplyPrefix)) return std::nullopt;
    const std::string_view rest = trimmed_reply.substr(kBlockReplyPrefix.size());
    const std::size_t space = rest.find(' ');
    // Without a space, all of the rest counts as height text and the JSON text is empty.
    if (space == std::string_view::npos) return BlockReplyParts{rest, {}};
    return BlockReplyParts{rest.substr(0, space), rest.substr(space + 1)};
}

bool is_not_found_reply(std::string_view trimmed_reply) { return trimmed_reply.starts_with(kNotFoundReplyPrefix); }

std::expected<zlt_core::Block, BlockReplyError> read_block_reply(std::string_view trimmed_reply,
                                                                 std::uint64_t requested_height) {
    using Kind = BlockReplyError::Kind;
    // "BLOCK_NOT_FOUND" never starts with "BLOCK height=", so a not-found reply always fails the
    // split and reaches the check below.
    const auto parts = split_block_reply(trimmed_reply);
    if (!parts) {
        if (is_not_found_reply(trimmed_reply)) return std::unexpected(BlockReplyError{Kind::not_found});
        return std::unexpected(BlockReplyError{Kind::unexpected, std::string(trimmed_reply)});
    }
    const auto sent_height = parse_height(parts->height_text);
    if (!sent_height) return std::unexpected(BlockReplyError{Kind::invalid_height, std::string(parts->height_text)});
    // For example, a request for 9 answered with "BLOCK height=10 ..." gives wrong_height with
    // sent_height 10, and its JSON is never parsed.
    if (*sent_height != requested_height) {
        return std::unexpected(BlockReplyError{Kind::wrong_height, {}, *sent_height});
    }
    auto block = zlt_core::from_json<zlt_core::Block>(parts->json_text);
    if (!block) return std::unexpected(BlockReplyError{Kind::invalid_json, std::move(block.error())});
    return std::move(*block);
}

}  // namespace zlt_node::p2p
