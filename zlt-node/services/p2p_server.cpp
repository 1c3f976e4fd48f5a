// The inbound side of the peer-to-peer protocol: a listener thread that hands
// every accepted connection to a thread of its own, which answers "STATUS?"
// and "GET_BLOCK height=" lines from the shared chain until the peer leaves.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "console.hpp"
#include "console_format.hpp"
#include "descriptors.hpp"
#include "metrics.hpp"
#include "p2p.hpp"
#include "p2p_answers.hpp"
#include "p2p_protocol.hpp"
#include "threads.hpp"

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
                                            const ChainHandle& chain) {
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
        if (!line->has_value()) return {};
        // A completed request starts the wait for the next one afresh.
        if (slot != nullptr) slot->waiting();
        // The chain lock is already released here: a peer that stops reading
        // holds up only its own connection.
        const auto answer = answer_request(**line, *chain);
        if (!answer) {
            report_unknown_message(peer, **line);
        } else if (*answer) {
            if (auto written = net::write_all(connection, **answer); !written) return written;
        }
    }
}

// What one connection thread owns. The slot is given up before the socket
// is closed (members go in reverse order), so eviction never shuts down a
// descriptor number that already names another file.
struct InboundConnection {
    net::Socket socket;
    net::ConnectionSlots::Slot slot;
};

// Runs one connection on a thread of its own. The connection sits behind a
// shared pointer only because a thread's work must be copyable.
void serve_connection(net::Socket socket, net::ConnectionSlots::Slot slot, const ChainHandle& chain) {
    auto connection = std::make_shared<InboundConnection>(std::move(socket), std::move(slot));
    auto started = spawn_detached([connection, chain] {
        auto result = serve_peer(connection->socket, &connection->slot, chain);
        if (!result) console::err("P2P inbound error: {}", result.error());
    });
    if (!started) {
        // The work was never run; the connection closes with the last copy.
        console::err("P2P inbound error: {}", started.error());
    }
}

void accept_connections(const net::Socket& listener, const ChainHandle& chain) {
    const std::size_t cap = connection_cap_per_server();
    net::AcceptHandlers handlers;
    handlers.tally = &metrics::connections(metrics::Server::p2p);
    handlers.on_accept_error = [](const std::string& error) { console::err("P2P accept error: {}", error); };
    handlers.on_limit_reached = [cap](const net::Socket& newcomer, bool evicted) {
        if (evicted) {
            console::err("P2P: serving {} connections; closing the one that waited longest for each new one", cap);
        } else {
            console::err("P2P: refused connection from {}: already serving {} connections",
                         describe_peer(net::peer_address(newcomer)), cap);
        }
    };
    handlers.on_connection = [&chain](net::Socket connection, net::ConnectionSlots::Slot slot) {
        serve_connection(std::move(connection), std::move(slot), chain);
    };
    net::accept_forever(listener, cap, handlers);
}

void run_server(const std::string& bind_address, const ChainHandle& chain) {
    auto listener = net::bind_listener(bind_address);
    if (!listener) {
        console::err("failed to bind P2P address {}: {}", bind_address, listener.error());
        return;
    }
    console::out("P2P server listening on {}", bind_address);
    accept_connections(*listener, chain);
}

}  // namespace

void start_p2p_server(std::string bind_address, ChainHandle chain) {
    auto started = spawn_detached(
        [bind_address = std::move(bind_address), chain = std::move(chain)] { run_server(bind_address, chain); });
    if (!started) console::err("P2P server not started: {}", started.error());
}

std::expected<void, std::string> handle_inbound_peer(net::Socket connection, ChainHandle chain) {
    return serve_peer(connection, nullptr, chain);
}

}  // namespace zlt_node::p2p
