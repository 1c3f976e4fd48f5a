#pragma once
// One connection to a configured peer, as the outbound side uses it: a sync
// attempt's requests and replies, and the announcement requests that may
// hand their connection to the next attempt (announce_wait.hpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/line_reader.hpp"
#include "platform/socket_io.hpp"

namespace zlt_node::p2p {

/// A peer that stops answering (or reading) holds its thread no longer than
/// this: the whole reply must be in within this time of asking, however the
/// peer spreads its bytes.
inline constexpr std::chrono::seconds kReplyTimeout{5};

/// A connected peer and the reader of its replies, which borrows the
/// socket's one descriptor (it moves along with it).
struct PeerConnection {
    net::Socket socket;
    net::LineReader reader;
};

/// A peer's word that its tip moved above the local height: the height it
/// told, and the connection it came on, where the next attempt goes on.
struct AnnouncedTip {
    std::uint64_t peer_height;
    PeerConnection connection;
};

/// Connects to `peer` ("host:port") within the connect time-out. Replies are
/// read within kReplyTimeout and up to the longest reply line; writes that
/// the peer does not take within kReplyTimeout fail.
std::expected<PeerConnection, std::string> connect_to_peer(const std::string& peer);

}  // namespace zlt_node::p2p
