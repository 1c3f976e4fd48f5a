#include "services/peer_connection.hpp"

#include "platform/connections.hpp"
#include "platform/socket_options.hpp"
#include "protocols/p2p_protocol.hpp"

namespace zlt_node::p2p {
namespace {

constexpr std::chrono::seconds kConnectTimeout{5};
constexpr net::LineTimeouts kReplyTimeouts{.idle = kReplyTimeout, .line = kReplyTimeout, .line_from_call = true};

}  // namespace

std::expected<PeerConnection, std::string> connect_to_peer(const std::string& peer) {
    auto connection = net::connect_to(peer, kConnectTimeout);
    if (!connection) return std::unexpected(std::move(connection.error()));
    // Without a time-out the connection still works; a peer that stops
    // reading only holds the thread longer.
    (void)net::set_write_timeout(*connection, kReplyTimeout);
    auto reader = net::LineReader::borrowing(*connection, kMaxReplyLineBytes, kReplyTimeouts);
    return PeerConnection{std::move(*connection), std::move(reader)};
}

}  // namespace zlt_node::p2p
