#pragma once
// The request side of the RPC server, free of sockets: which target a request
// names, and which reply each target gets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocols/http_head.hpp"
#include "storage/shared_chain.hpp"

namespace zlt_node::rpc {

// The head's limit and its scan are the HTTP servers' common rules.
using http::HeadState;
using http::kMaxRequestHeadBytes;
using http::scan_request_head;

/// The body of the 400 reply to a head that does not end within
/// kMaxRequestHeadBytes: never an answer for a target cut short.
inline constexpr std::string_view kHeadTooLargeBody = R"({"error":"request head too large"})";

struct Reply {
    std::uint16_t status;
    std::string body;

    bool operator==(const Reply&) const = default;
};

/// The rule of the route table a target matched, in the order they are tried
/// (the RPC metrics count requests by it).
enum class Route { status, latest, block, balance, other };
/// Every route, in the enum's order.
inline constexpr std::array kAllRoutes{Route::status, Route::latest, Route::block, Route::balance, Route::other};
static_assert(kAllRoutes.size() == static_cast<std::size_t>(Route::other) + 1, "a route is missing from kAllRoutes");
Route route_of(std::string_view target);

/// A reply and the rule that chose it.
struct Answer {
    Route route;
    Reply reply;
};

/// The answer to a request whose head was received as `head` (the bytes read
/// until the head ended, the stream ended or time ran out) in state `state`.
/// A head too large matched no rule.
Answer answer_head(std::string_view head, HeadState state, SharedChain& chain);

/// The reply alone.
Reply reply_to_head(std::string_view head, HeadState state, SharedChain& chain);

/// The target of a request given as raw bytes: its first line, decoded as
/// UTF-8 (invalid sequences become U+FFFD) and split at Unicode whitespace,
/// gives the target as its second piece, or "/" when there is no second piece.
std::string request_target(std::string_view request_bytes);

/// The reply for `target`. Replies that read the chain take the chain lock
/// once, for the lookup and the building of the body only.
Reply route(std::string_view target, SharedChain& chain);

}  // namespace zlt_node::rpc
