#pragma once
// The request side of the RPC server, free of sockets: which target a request
// names, and which reply each target gets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared_chain.hpp"

namespace zlt_node::rpc {

/// The head of a request (its request line and header lines, up to and
/// including the blank line that ends them) may take at most this many bytes.
inline constexpr std::size_t kMaxRequestHeadBytes = 1024;

/// The body of the 400 reply to a head that does not end within
/// kMaxRequestHeadBytes: never an answer for a target cut short.
inline constexpr std::string_view kHeadTooLargeBody = R"({"error":"request head too large"})";

struct Reply {
    std::uint16_t status;
    std::string body;

    bool operator==(const Reply&) const = default;
};

/// Where the bytes received so far stand: `complete` once they hold the blank
/// line that ends the head, `too_large` when kMaxRequestHeadBytes bytes hold
/// none, `incomplete` otherwise.
enum class HeadState { incomplete, complete, too_large };
HeadState scan_request_head(std::string_view received);

/// The reply to a request whose head was received as `head` (the bytes read
/// until the head ended, the stream ended or time ran out) in state `state`.
Reply reply_to_head(std::string_view head, HeadState state, SharedChain& chain);

/// The target of a request given as raw bytes: its first line, decoded as
/// UTF-8 (invalid sequences become U+FFFD) and split at Unicode whitespace,
/// gives the target as its second piece, or "/" when there is no second piece.
std::string request_target(std::string_view request_bytes);

/// The reply for `target`. Replies that read the chain take the chain lock
/// once, for the lookup and the building of the body only.
Reply route(std::string_view target, SharedChain& chain);

}  // namespace zlt_node::rpc
