#pragma once
// The head of an HTTP request as the node's HTTP servers (RPC and metrics)
// read it, free of sockets: where it ends, how large it may grow, and the
// pieces of its request line.

#include <cstddef>
#include <string>
#include <string_view>

namespace zlt_node::http {

/// The head of a request (its request line and header lines, up to and
/// including the blank line that ends them) may take at most this many bytes.
inline constexpr std::size_t kMaxRequestHeadBytes = 1024;

/// Where the bytes received so far stand: `complete` once they hold the blank
/// line that ends the head, `too_large` when kMaxRequestHeadBytes bytes hold
/// none, `incomplete` otherwise.
enum class HeadState { incomplete, complete, too_large };
HeadState scan_request_head(std::string_view received);

/// The first two pieces of a request line. The first line of the raw bytes is
/// decoded as UTF-8 (invalid sequences become U+FFFD) and split at Unicode
/// whitespace; a missing piece is empty.
struct RequestLine {
    std::string method;
    std::string target;
};
RequestLine parse_request_line(std::string_view request_bytes);

}  // namespace zlt_node::http
