// The inbound side of the peer-to-peer protocol: a listener thread that hands
// every accepted connection to a thread of its own, which answers "STATUS?"
// and "GET_BLOCK height=" lines from the shared chain until the peer leaves.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "console.hpp"
#include "p2p.hpp"
#include "p2p_protocol.hpp"

namespace zlt_node::p2p {
namespace {

// A request is a keyword and a height: far below this. The bound keeps one
// peer from making its connection's buffer grow without end.
constexpr std::size_t kMaxRequestLineBytes = 4096;

// Each connection holds a thread and two descriptors; past this many, new
// connections are closed at once so a flood cannot exhaust the process.
constexpr std::size_t kMaxInboundConnections = 1024;

std::string describe_peer(const std::optional<std::string>& peer) { return peer.value_or("unknown address"); }

void report_unknown_message(const std::optional<std::string>& peer, std::string_view line) {
    if (peer) {
        console::err("P2P: unknown message from {}: {}", *peer, line);
    } else {
        console::err("P2P: unknown message: {}", line);
    }
}

std::string status_reply(const ChainHandle& chain) {
    const auto reading = chain->read();
    return status_reply_line(reading->tip_height(), reading.total_mined_reward());
}

std::string block_reply(const ChainHandle& chain, std::uint64_t height) {
    const auto reading = chain->read();
    if (const zlt_core::Block* block = reading.block_by_height(height)) return block_reply_line(height, *block);
    return not_found_reply_line(height);
}

// The reply line for one trimmed request, built under one short hold of the
// chain lock; nothing for lines that get no reply.
std::optional<std::string> answer(std::string_view line, const std::optional<std::string>& peer,
                                  const ChainHandle& chain) {
    const InboundRequest request = classify_request(line);
    switch (request.kind) {
        case InboundRequest::Kind::status:
            return status_reply(chain);
        case InboundRequest::Kind::get_block:
            return block_reply(chain, request.height);
        case InboundRequest::Kind::ignored:
            return std::nullopt;
        case InboundRequest::Kind::unknown:
            report_unknown_message(peer, line);
            return std::nullopt;
    }
    return std::nullopt;
}

// Runs one connection on a thread of its own. The socket and the slot sit
// behind shared pointers only because a thread's work must be copyable.
void serve_connection(net::Socket connection, net::ConnectionSlots::Slot slot, const ChainHandle& chain) {
    auto shared_connection = std::make_shared<net::Socket>(std::move(connection));
    auto shared_slot = std::make_shared<net::ConnectionSlots::Slot>(std::move(slot));
    auto started = net::spawn_detached([shared_connection, shared_slot, chain] {
        auto result = handle_inbound_peer(std::move(*shared_connection), chain);
        if (!result) console::err("P2P inbound error: {}", result.error());
    });
    if (!started) {
        // The work was never run; the connection closes with the last copy.
        console::err("P2P inbound error: {}", started.error());
    }
}

void accept_connections(const net::Socket& listener, const ChainHandle& chain) {
    net::AcceptHandlers handlers;
    handlers.on_accept_error = [](const std::string& error) { console::err("P2P accept error: {}", error); };
    handlers.on_refused = [](const net::Socket& connection) {
        console::err("P2P: refused connection from {}: already serving {} connections",
                     describe_peer(net::peer_address(connection)), kMaxInboundConnections);
    };
    handlers.on_connection = [&chain](net::Socket connection, net::ConnectionSlots::Slot slot) {
        serve_connection(std::move(connection), std::move(slot), chain);
    };
    net::accept_forever(listener, kMaxInboundConnections, handlers);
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
    auto started = net::spawn_detached(
        [bind_address = std::move(bind_address), chain = std::move(chain)] { run_server(bind_address, chain); });
    if (!started) console::err("P2P server not started: {}", started.error());
}

std::expected<void, std::string> handle_inbound_peer(net::Socket connection, ChainHandle chain) {
    const std::optional<std::string> peer = net::peer_address(connection);
    auto read_handle = net::duplicate(connection);
    if (!read_handle) return std::unexpected(read_handle.error());
    net::LineReader reader(std::move(*read_handle), kMaxRequestLineBytes);

    while (true) {
        auto line = read_trimmed_line(reader);
        if (!line) return std::unexpected(line.error());
        if (!line->has_value()) return {};
        // The chain lock is already released here: a peer that stops reading
        // holds up only its own connection.
        if (const auto reply = answer(**line, peer, chain)) {
            if (auto written = net::write_all(connection, *reply); !written) return written;
        }
    }
}

}  // namespace zlt_node::p2p
