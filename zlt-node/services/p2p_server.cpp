// The inbound side of the peer-to-peer protocol: a listener thread that hands
// every accepted connection to a thread of its own, which answers "STATUS?"
// and "GET_BLOCK height=" lines from the shared chain until the peer leaves;
// with --announce, "ANNOUNCE height=" too (tip_announcer.hpp).

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/address_lookup.hpp"
#include "platform/console.hpp"
#include "platform/console_format.hpp"
#include "platform/descriptors.hpp"
#include "platform/line_reader.hpp"
#include "platform/listener.hpp"
#include "protocols/p2p_announce.hpp"
#include "protocols/p2p_answers.hpp"
#include "protocols/p2p_protocol.hpp"
#include "services/metrics.hpp"
#include "services/p2p.hpp"
#include "services/tip_announcer.hpp"

namespace zlt_node::p2p {
namespace {

using namespace std::chrono_literals;

// A syncing peer opens a connection for each attempt and sends its next
// request as soon as a reply has come, so it never waits for itself this
// long; a connection that says nothing for longer is closed. A line that has
// begun must be complete in time too: one byte now and then holds nothing.
constexpr net::LineTimeouts kRequestTimeouts{.idle = 120s, .line = 30s};

std::string describe_peer(const std::optional<std::string>& peer) { return peer.value_or("unknown address"); }

// The line is the peer's text: it is escaped, so it can neither forge a line
// of its own nor reach a terminal as an escape sequence.
void report_unknown_message(const std::optional<std::string>& peer, std::string_view line) {
    if (peer) {
        console::err("P2P: unknown message from {}: {}", *peer, escape_text(line));
    } else {
        console::err("P2P: unknown message: {}", escape_text(line));
    }
}

// Answers the requests of one connection until the peer leaves, falls
// silent, or is evicted to make room for a newcomer. One descriptor serves
// both directions.
std::expected<void, std::string> serve_peer(const net::Socket& connection, net::ConnectionSlots::Slot* slot,
                                            const ChainHandle& chain, const ServerSettings& settings) {
    const std::optional<std::string> peer = net::peer_address(connection);
    auto reader = net::LineReader::borrowing(connection, kMaxRequestLineBytes, kRequestTimeouts);
    while (true) {
        auto line = read_trimmed_line(reader);
        // Shut down to make room for a newcomer: whatever it read last, or
        // failed to read, is no request.
        if (slot != nullptr && slot->evicted()) return {};
        if (!line) {
            // A peer that fell silent is simply let go, like one that left.
            if (line.error().timed_out()) return {};
            return std::unexpected(std::move(line.error().text));
        }
        if (line->end_of_stream()) return {};
        // A completed request starts the wait for the next one afresh.
        if (slot != nullptr) slot->waiting();
        // A waiting asker stays evictable: it is idle as far as the server
        // is concerned, and an evicted asker simply asks again later.
        if (const auto asked = settings.announce ? announce_request_height(line->text) : std::nullopt) {
            if (auto told = announce_tip_above(connection, reader, chain, *asked); !told) return told;
            continue;
        }
        // The chain lock is already released here: a peer that stops reading
        // holds up only its own connection.
        const RequestAnswer answer = answer_request(line->text, *chain);
        switch (answer.kind) {
            case RequestAnswer::Kind::reply:
                if (auto written = net::write_all(connection, answer.reply); !written) return written;
                break;
            case RequestAnswer::Kind::unknown_message: report_unknown_message(peer, line->text); break;
            case RequestAnswer::Kind::no_reply: break;
        }
    }
}

// What the P2P server says of its listener and its connections.
net::ListenerLines listener_lines(const std::string& bind_address, std::size_t cap) {
    return {
        .bind_failed = fmt::format("failed to bind P2P address {}", bind_address),
        .listening = fmt::format("P2P server listening on {}", bind_address),
        .accept_failed = "P2P accept error",
        .connection_failed = "P2P inbound error",
        .limit_reached =
            [cap](const net::Socket& newcomer, bool evicted) {
                if (evicted) {
                    return fmt::format(
                        "P2P: serving {} connections; closing the one that waited longest for each new one", cap);
                }
                return fmt::format("P2P: refused connection from {}: already serving {} connections",
                                   describe_peer(net::peer_address(newcomer)), cap);
            },
    };
}

}  // namespace

void start_p2p_server(std::string bind_address, ChainHandle chain, ServerSettings settings) {
    const std::size_t cap = connection_cap_per_server();
    net::ListenerLines lines = listener_lines(bind_address, cap);
    net::start_listener({.bind_address = std::move(bind_address),
                         .max_connections = cap,
                         .tally = &metrics::connections(metrics::Server::p2p),
                         .lines = std::move(lines)},
                        [chain, settings](const net::Socket& connection, net::ConnectionSlots::Slot& slot) {
                            return serve_peer(connection, &slot, chain, settings);
                        });
}

std::expected<void, std::string> handle_inbound_peer(net::Socket connection, ChainHandle chain,
                                                     ServerSettings settings) {
    return serve_peer(connection, nullptr, chain, settings);
}

}  // namespace zlt_node::p2p
