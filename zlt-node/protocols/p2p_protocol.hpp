#pragma once
// The peer-to-peer line protocol shared by both directions: how a line is
// received (UTF-8, trimmed, within a length), the request and reply lines,
// and telling received lines apart. Lines are built whole so each goes out in
// one write.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/line_reader.hpp"
#include "zlt_core/types.hpp"

namespace zlt_node::p2p {

inline constexpr std::string_view kStatusRequest = "STATUS?";
inline constexpr std::string_view kStatusReplyPrefix = "STATUS ";
inline constexpr std::string_view kBlockRequestPrefix = "GET_BLOCK height=";
inline constexpr std::string_view kBlockReplyPrefix = "BLOCK height=";
inline constexpr std::string_view kNotFoundReplyPrefix = "BLOCK_NOT_FOUND";
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

/// The longest request line an answering node reads, line feed included. A
/// request is a keyword and a height, far below this; the bound keeps one
/// peer from making its connection's buffer grow without end.
inline constexpr std::size_t kMaxRequestLineBytes = 4096;
/// The longest reply line a requesting node reads: far above any real block
/// reply, yet bounded for the same reason.
inline constexpr std::size_t kMaxReplyLineBytes = std::size_t{64} << 20;

/// A received line as the protocol takes it: trimmed of its Unicode
/// White_Space at both ends; nothing when its bytes are not UTF-8.
std::optional<std::string_view> trim_received_line(std::string_view line);

/// The next received line with its Unicode White_Space trimmed at both ends,
/// or the end of the stream before any byte. Bytes that are not UTF-8 are a
/// read error.
std::expected<net::LineRead, net::ReadError> read_trimmed_line(net::LineReader& reader);

/// The same for a line that must be whole by `deadline`.
std::expected<net::LineRead, net::ReadError> read_trimmed_line_until(net::LineReader& reader,
                                                                     std::chrono::steady_clock::time_point deadline);

// Whole lines, line feed included.
std::string status_request_line();
std::string block_request_line(std::uint64_t height);
std::string status_reply_line(std::uint64_t height, std::uint64_t total_mined);
std::string block_reply_line(std::uint64_t height, const zlt_core::Block& block);
std::string not_found_reply_line(std::uint64_t height);

/// What a trimmed request line asks for.
struct InboundRequest {
    enum class Kind {
        status,     // "STATUS?"
        get_block,  // "GET_BLOCK height=" with a valid height in `height`
        ignored,    // empty, or a block request whose height is not a number
        unknown,    // anything else: reported, never answered
    };
    Kind kind;
    std::uint64_t height = 0;
};
InboundRequest classify_request(std::string_view trimmed_line);

/// The peer height of a trimmed status reply: the last "height=" token that
/// holds a valid height; 0 when there is none or the line is no status reply.
std::uint64_t status_reply_height(std::string_view trimmed_reply);

/// A block reply split after "BLOCK height=" at its first U+0020: the height
/// text before it and the JSON text after it (empty without a space).
struct BlockReplyParts {
    std::string_view height_text;
    std::string_view json_text;
};
std::optional<BlockReplyParts> split_block_reply(std::string_view trimmed_reply);

/// True when a trimmed reply begins with "BLOCK_NOT_FOUND" (the rest is not read).
bool is_not_found_reply(std::string_view trimmed_reply);

/// Why a reply to "GET_BLOCK height=N" holds no block.
struct BlockReplyError {
    enum class Kind {
        not_found,       // "BLOCK_NOT_FOUND", whatever follows
        unexpected,      // neither a block reply nor a not-found reply
        invalid_height,  // the height on a block reply is no number
        wrong_height,    // the height on a block reply is not N
        invalid_json,    // the JSON text is no block
    };
    Kind kind;
    /// What was wrong, as the peer sent it: the whole reply (unexpected),
    /// the height text (invalid_height); or the JSON reader's message
    /// (invalid_json). Empty otherwise.
    std::string detail{};
    /// The height on the line (wrong_height).
    std::uint64_t sent_height = 0;

    bool operator==(const BlockReplyError&) const = default;
};

/// The block in a trimmed reply to the request for `requested_height`. The
/// height on the line is checked before the JSON is read; the height inside
/// the block is left to the chain's checks.
std::expected<zlt_core::Block, BlockReplyError> read_block_reply(std::string_view trimmed_reply,
                                                                 std::uint64_t requested_height);

}  // namespace zlt_node::p2p
