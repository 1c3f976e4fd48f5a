#include "rpc.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "console.hpp"
#include "descriptors.hpp"
#include "rpc_routes.hpp"
#include "threads.hpp"

namespace zlt_node::rpc {
namespace {

using namespace std::chrono_literals;

// The whole head must be in within this time of the connection's start: a
// client that sends nothing, or one byte now and then, is let go. A head cut
// short by it is answered as far as it goes, like one whose sender stopped.
constexpr std::chrono::milliseconds kHeadTimeout = 5s;
// A client that stops reading cannot hold its thread longer than this on the write.
constexpr std::chrono::milliseconds kWriteTimeout = 10s;

// After the response, what the client sent beyond the head (a body, say) is
// read and dropped before the connection closes: closing with unread bytes
// would reset the connection and could destroy the response on its way. A
// client that keeps sending gets no more than this.
constexpr std::chrono::milliseconds kDrainTimeout = 2s;
constexpr std::size_t kMaxDrainBytes = std::size_t{1} << 20;
constexpr std::size_t kDrainChunkBytes = 64 * 1024;

// Exit status when the node cannot even start its RPC listener thread.
constexpr int kSpawnFailureStatus = 101;

std::string_view status_line(std::uint16_t status) {
    switch (status) {
        case 200: return "HTTP/1.1 200 OK";
        case 400: return "HTTP/1.1 400 Bad Request";
        case 404: return "HTTP/1.1 404 Not Found";
        default: return "HTTP/1.1 500 Internal Server Error";
    }
}

// What one connection thread owns: the connection and its place among the
// connections served at once. Both are given back when the thread ends, the
// place first (members go in reverse order): eviction then never shuts down
// a descriptor number that already names another file.
struct Connection {
    net::Socket socket;
    net::ConnectionSlots::Slot slot;
};

// The bytes of the head: until the blank line that ends it, the most a head
// may take, the end of the stream or the deadline, whichever comes first.
// Bytes after the blank line that came in the same read stay in the result
// (only the first line is looked at); the rest waits for the drain.
std::expected<std::string, std::string> read_head(const net::Socket& connection) {
    const auto deadline = std::chrono::steady_clock::now() + kHeadTimeout;
    std::string head;
    while (scan_request_head(head) == HeadState::incomplete) {
        auto chunk = net::read_some_until(connection, kMaxRequestHeadBytes - head.size(), deadline);
        if (!chunk) {
            if (chunk.error().timed_out()) break;
            return std::unexpected(std::move(chunk.error().text));
        }
        if (chunk->empty()) break;
        head += *chunk;
    }
    return head;
}

void drain(const net::Socket& connection) {
    ::shutdown(connection.fd(), SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + kDrainTimeout;
    for (std::size_t drained = 0; drained < kMaxDrainBytes;) {
        auto chunk = net::read_some_until(connection, kDrainChunkBytes, deadline);
        if (!chunk || chunk->empty()) return;
        drained += chunk->size();
    }
}

void serve_connection(Connection& connection, const ChainHandle& chain) {
    if (auto served = handle_client(connection.socket, chain, &connection.slot); !served) {
        console::err("RPC client error: {}", served.error());
    }
}

void run_listener(const std::string& bind_address, const ChainHandle& chain) {
    auto listener = net::bind_listener(bind_address);
    if (!listener) {
        console::err("failed to bind RPC address {}: {}", bind_address, listener.error());
        return;
    }
    console::out("RPC server listening on http://{}/status", bind_address);

    const std::size_t cap = connection_cap_per_server();
    net::AcceptHandlers handlers;
    handlers.on_accept_error = [](const std::string& error) { console::err("RPC accept error: {}", error); };
    handlers.on_limit_reached = [cap](const net::Socket&, bool evicted) {
        if (evicted) {
            console::err("RPC accept error: {} connections already open; closing the one that waited longest "
                         "for each new one",
                         cap);
        } else {
            console::err("RPC accept error: {} connections already open; closing new ones until one ends", cap);
        }
    };
    handlers.on_connection = [&chain](net::Socket socket, net::ConnectionSlots::Slot slot) {
        // std::function needs a copyable callable; the shared pointer carries
        // the move-only connection into the thread.
        auto connection = std::make_shared<Connection>(std::move(socket), std::move(slot));
        auto spawned = spawn_detached([connection, chain] { serve_connection(*connection, chain); });
        if (!spawned) console::err_line(spawned.error());
    };
    net::accept_forever(*listener, cap, handlers);
}

}  // namespace

void start_rpc_server(std::string bind_address, ChainHandle chain) {
    auto spawned = spawn_detached(
        [bind_address = std::move(bind_address), chain = std::move(chain)] { run_listener(bind_address, chain); });
    if (!spawned) {
        console::err_line(spawned.error());
        std::exit(kSpawnFailureStatus);
    }
}

std::expected<void, std::string> handle_client(const net::Socket& connection, const ChainHandle& chain,
                                               net::ConnectionSlots::Slot* slot) {
    if (auto set = net::set_write_timeout(connection, kWriteTimeout); !set) return set;

    auto head = read_head(connection);
    // Shut down to make room for a newcomer: no answer is owed.
    if (slot != nullptr && slot->evicted()) return {};
    if (!head) return std::unexpected(head.error());
    // A client that closed or fell silent without sending anything is
    // expected, not a fault: it is dropped without a word.
    if (head->empty()) return {};
    if (slot != nullptr) slot->busy();

    const Reply reply = reply_to_head(*head, scan_request_head(*head), *chain);
    auto written = write_json(connection, reply.status, reply.body);
    if (written) drain(connection);
    return written;
}

std::expected<void, std::string> write_json(const net::Socket& connection, std::uint16_t status,
                                            std::string_view body) {
    // Built whole first, so the response leaves in one write call.
    std::string response;
    response.reserve(128 + body.size());
    fmt::format_to(std::back_inserter(response),
                   "{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                   status_line(status), body.size());
    response += body;
    return net::write_all(connection, response);
}

}  // namespace zlt_node::rpc
