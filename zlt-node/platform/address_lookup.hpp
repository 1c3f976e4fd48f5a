#pragma once
// Address texts ("host:port", "[v6]:port") and the socket addresses they
// stand for: resolving them, and naming the two ends of a connection.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket_io.hpp"

struct addrinfo;

namespace zlt_node::net {

/// Opens a socket for one resolved address (binds or connects it).
using AddressAttempt = std::function<std::expected<Socket, std::string>(const addrinfo& resolved)>;

/// Resolves `address` with the system resolver (`passive` for a listener)
/// and makes `attempt` on each resolved address in turn: the first socket an
/// attempt gives, or else the last attempt's error; an address that resolves
/// to nothing fails with "could not resolve to any addresses".
std::expected<Socket, std::string> first_usable_address(std::string_view address, bool passive,
                                                        const AddressAttempt& attempt);

/// The remote address: "a.b.c.d:port" for IPv4, "[v6]:port" for IPv6; nothing
/// when the system cannot tell.
std::optional<std::string> peer_address(const Socket& socket);

/// The local port a socket is bound to (tests bind port 0).
std::optional<unsigned> local_port(const Socket& socket);

}  // namespace zlt_node::net
