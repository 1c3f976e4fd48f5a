#pragma once
// The request side of the RPC server, free of sockets: which target a request
// names, and which reply each target gets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared_chain.hpp"

namespace zlt_node::rpc {

/// A request is read once, and never more than this many bytes of it.
inline constexpr std::size_t kMaxRequestBytes = 1024;

struct Reply {
    std::uint16_t status;
    std::string body;

    bool operator==(const Reply&) const = default;
};

/// The target of a request given as raw bytes: its first line, decoded as
/// UTF-8 (invalid sequences become U+FFFD) and split at Unicode whitespace,
/// gives the target as its second piece, or "/" when there is no second piece.
std::string request_target(std::string_view request_bytes);

/// The reply for `target`. Replies that read the chain take the chain lock
/// once, for the lookup and the building of the body only.
Reply route(std::string_view target, SharedChain& chain);

}  // namespace zlt_node::rpc
