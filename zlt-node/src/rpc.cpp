#include "rpc.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "console.hpp"
#include "rpc_routes.hpp"

namespace zlt_node::rpc {
namespace {

using namespace std::chrono_literals;

// A client that connects and sends nothing is dropped after this long, and one
// that stops reading cannot hold its thread longer than this on the write.
constexpr std::chrono::milliseconds kReadTimeout = 10s;
constexpr std::chrono::milliseconds kWriteTimeout = 10s;

// Each connection has a thread of its own; past this many, new connections are
// closed at once rather than letting a flood of clients exhaust the process.
constexpr std::size_t kMaxConnections = 1024;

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

// SO_RCVTIMEO expiring shows as this error on a blocking socket.
bool is_read_timeout(const std::string& error) { return error == net::os_error_text(EAGAIN); }

// What one connection thread owns: the connection and its place among the
// connections served at once. Both are given back when the thread ends.
struct Connection {
    net::Socket socket;
    net::ConnectionSlots::Slot slot;
};

void serve_connection(const Connection& connection, const ChainHandle& chain) {
    if (auto served = handle_client(connection.socket, chain); !served) {
        console::err("RPC client error: {}", served.error());
    }
}

// Reports the limit once each time it is reached, not once per refused
// connection: under a flood one line says all there is to say.
class LimitReporter {
public:
    void refused() {
        if (!refusing_) {
            console::err("RPC accept error: {} connections already open; closing new ones until one ends",
                         kMaxConnections);
        }
        refusing_ = true;
    }
    void accepted() { refusing_ = false; }

private:
    bool refusing_ = false;
};

void run_listener(const std::string& bind_address, const ChainHandle& chain) {
    auto listener = net::bind_listener(bind_address);
    if (!listener) {
        console::err("failed to bind RPC address {}: {}", bind_address, listener.error());
        return;
    }
    console::out("RPC server listening on http://{}/status", bind_address);

    LimitReporter limit;
    net::AcceptHandlers handlers;
    handlers.on_accept_error = [](const std::string& error) { console::err("RPC accept error: {}", error); };
    handlers.on_refused = [&limit](const net::Socket&) { limit.refused(); };
    handlers.on_connection = [&limit, &chain](net::Socket socket, net::ConnectionSlots::Slot slot) {
        limit.accepted();
        // std::function needs a copyable callable; the shared pointer carries
        // the move-only connection into the thread.
        auto connection = std::make_shared<Connection>(std::move(socket), std::move(slot));
        auto spawned = net::spawn_detached([connection, chain] { serve_connection(*connection, chain); });
        if (!spawned) console::err_line(spawned.error());
    };
    net::accept_forever(*listener, kMaxConnections, handlers);
}

}  // namespace

void start_rpc_server(std::string bind_address, ChainHandle chain) {
    auto spawned = net::spawn_detached(
        [bind_address = std::move(bind_address), chain = std::move(chain)] { run_listener(bind_address, chain); });
    if (!spawned) {
        console::err_line(spawned.error());
        std::exit(kSpawnFailureStatus);
    }
}

std::expected<void, std::string> handle_client(const net::Socket& connection, const ChainHandle& chain) {
    if (auto set = net::set_read_timeout(connection, kReadTimeout); !set) return set;
    if (auto set = net::set_write_timeout(connection, kWriteTimeout); !set) return set;

    auto request = net::read_some(connection, kMaxRequestBytes);
    if (!request) {
        // A client that never sent anything is expected, not a fault: it is
        // dropped as silently as one that closed without sending.
        if (is_read_timeout(request.error())) return {};
        return std::unexpected(request.error());
    }
    if (request->empty()) return {};

    const Reply reply = route(request_target(*request), *chain);
    return write_json(connection, reply.status, reply.body);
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
