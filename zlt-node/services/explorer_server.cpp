/*
 * Serves the block explorer: start_explorer_server starts an HTTP listener capped at
 * kExplorerConnectionCap, and each connection runs handle_request. That reads one head through
 * serve_one_request and writes the page or API response built from the head, the chain and the
 * peer snapshot, with the security headers.
 */
#include "services/explorer_server.hpp"

#include <utility>

#include "platform/descriptors.hpp"
#include "protocols/explorer_pages.hpp"
#include "services/http_server.hpp"

namespace zlt_node::explorer {

void start_explorer_server(std::string bind_address, ChainHandle chain, PeerSnapshot peers) {
    http::start_server({.name = "Explorer",
                        .address_kind = "explorer",
                        .bind_address = std::move(bind_address),
                        .page = "/",
                        .max_connections = kExplorerConnectionCap,
                        .tally = nullptr},
                       [chain = std::move(chain), peers = std::move(peers)](const net::Socket& connection,
                                                                            net::ConnectionSlots::Slot& slot) {
                           // The slot is passed on so that an evicted connection is owed no
                           // response and one whose head came in is marked busy.
                           return handle_request(connection, chain, peers, &slot);
                       });
}

std::expected<void, std::string> handle_request(const net::Socket& connection, const ChainHandle& chain,
                                                const PeerSnapshot& peers, net::ConnectionSlots::Slot* slot) {
    return http::serve_one_request(connection, slot, [&](const std::string& head) {
        const Response response = explorer_response(head, http::scan_request_head(head), *chain, peers);
        return http::write_response(connection, response.status, response.content_type, response.body,
                                    kSecurityHeaders);
    });
}

}  // namespace zlt_node::explorer
