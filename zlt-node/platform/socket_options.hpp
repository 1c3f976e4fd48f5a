#pragma once
// Options of a socket that the servers and the sync set: time-outs, address
// reuse, blocking mode.

#include <chrono>
#include <expected>
#include <string>

#include "platform/socket_io.hpp"

namespace zlt_node::net {

/// The time-out of every write on a connected socket.
std::expected<void, std::string> set_write_timeout(const Socket& socket, std::chrono::milliseconds timeout);

/// Lets a listener bind an address that connections of an earlier run still
/// hold in TIME_WAIT.
std::expected<void, std::string> allow_address_reuse(const Socket& socket);

/// Switches the socket between blocking and non-blocking calls.
std::expected<void, std::string> set_blocking(const Socket& socket, bool blocking);

}  // namespace zlt_node::net
