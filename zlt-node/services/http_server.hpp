#pragma once
// What the node's HTTP servers (RPC, metrics, explorer) share: one request per
// connection, its head read under one deadline and within one size, one
// response written whole, and their listener's lines.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/connection_slots.hpp"
#include "platform/listener.hpp"
#include "platform/socket_io.hpp"
#include "protocols/http_head.hpp"

namespace zlt_node::http {

/// The whole head must be in within this time of the connection's start: a
/// client that sends nothing, or one byte now and then, is let go. A head cut
/// short by it is answered as far as it goes, like one whose sender stopped.
inline constexpr std::chrono::milliseconds kHeadTimeout = std::chrono::seconds{5};
/// A client that stops reading cannot hold its thread longer than this on the write.
inline constexpr std::chrono::milliseconds kWriteTimeout = std::chrono::seconds{10};

/// Writes a whole response in one write: the status line, Content-Type,
/// Content-Length and "Connection: close", then `extra_headers` (whole
/// lines, each ending in CR LF; none by default), then the body.
std::expected<void, std::string> write_response(const net::Socket& connection, std::uint16_t status,
                                                std::string_view content_type, std::string_view body,
                                                std::string_view extra_headers = {});

/// Writes the response to one request head, with write_response.
using Respond = std::function<std::expected<void, std::string>(const std::string& head)>;

/// The one request of a connection. Sets the write time-out, then reads the
/// head: until the blank line that ends it, kMaxRequestHeadBytes, the end of
/// the stream or kHeadTimeout, whichever comes first. Once a head is in,
/// `slot` (when given) is marked busy, and `respond` writes the response.
/// Then what the client sent beyond the head (a body, say) is read and
/// dropped, within limits, so that closing the connection does not reset it
/// and destroy the response on its way. No response is owed, and none is
/// written, when the client closed or fell silent without sending anything
/// (expected, not a fault), or when `slot` was evicted to make room for a
/// newcomer.
std::expected<void, std::string> serve_one_request(const net::Socket& connection, net::ConnectionSlots::Slot* slot,
                                                   const Respond& respond);

/// What tells the node's HTTP servers apart: their address, their limit and
/// their names on the console.
struct ServerSettings {
    /// Begins the server's lines: "<name> server listening on http://...",
    /// "<name> accept error: ...", "<name> client error: ...".
    std::string name;
    /// Names the address in "failed to bind <address_kind> address ...".
    std::string address_kind;
    std::string bind_address;
    /// The page the listening line points to ("/status").
    std::string page;
    std::size_t max_connections = 0;
    /// Kept current with the server's connections when given.
    net::ConnectionTally* tally = nullptr;
};

/// Starts the server's listener (net::start_listener), which runs `work` for
/// each connection on a thread of its own, at most `max_connections` at once;
/// at that limit a newcomer takes the place of the connection that has
/// waited longest for its head. An error `work` gives is reported.
void start_server(const ServerSettings& settings, net::ConnectionWork work);

}  // namespace zlt_node::http
