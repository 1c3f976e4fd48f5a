#pragma once
// Read-only HTTP/1.1 JSON queries about the chain.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/connection_slots.hpp"
#include "platform/socket_io.hpp"
#include "storage/shared_chain.hpp"

namespace zlt_node::rpc {

/// Starts the listener thread for `bind_address` and returns at once.
void start_rpc_server(std::string bind_address, ChainHandle chain);

/// Reads one request head from `connection` and writes one response. `slot`,
/// when given, is marked busy once the head has been read: from then on the
/// connection is no longer one that waits.
std::expected<void, std::string> handle_client(const net::Socket& connection, const ChainHandle& chain,
                                               net::ConnectionSlots::Slot* slot = nullptr)
    ZLT_EXCLUDES_CHAIN_LOCKS(chain);

/// Writes a whole response: status line, the three headers, the body.
std::expected<void, std::string> write_json(const net::Socket& connection, std::uint16_t status, std::string_view body);

}  // namespace zlt_node::rpc
