#pragma once
// The block explorer over HTTP: its pages and its JSON API, served like the
// RPC server's replies (http_server.hpp), one request per connection, with
// headers that let a page run nothing but the node's own script.

#include <expected>
#include <string>

#include "platform/connection_slots.hpp"
#include "platform/socket_io.hpp"
#include "protocols/explorer_api.hpp"
#include "storage/shared_chain.hpp"

namespace zlt_node::explorer {

/// Starts the listener thread for `bind_address` and returns at once. The
/// chain must keep the explorer's index (SharedChain::keep_explorer_index).
void start_explorer_server(std::string bind_address, ChainHandle chain, PeerSnapshot peers);

/// Reads one request head from `connection` and writes its response.
std::expected<void, std::string> handle_request(const net::Socket& connection, const ChainHandle& chain,
                                                const PeerSnapshot& peers, net::ConnectionSlots::Slot* slot = nullptr)
    ZLT_EXCLUDES_CHAIN_LOCKS(chain);

}  // namespace zlt_node::explorer
