#pragma once
// Opening TCP connections: a listener bound to an address text, the
// connections it accepts, and outgoing connections with a time limit.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "platform/socket_io.hpp"

namespace zlt_node::net {

/// Resolves `address` and binds the first resolved address that binds, with
/// address reuse and a backlog of 128. The last attempt's error counts; an
/// address that resolves to nothing fails with "could not resolve to any addresses".
std::expected<Socket, std::string> bind_listener(std::string_view address);

/// Resolves `address` and connects to the first resolved address that accepts,
/// giving each attempt at most `timeout`.
std::expected<Socket, std::string> connect_to(std::string_view address, std::chrono::milliseconds timeout);

/// Waits for the next connection on `listener`.
std::expected<Socket, std::string> accept_connection(const Socket& listener);

}  // namespace zlt_node::net
