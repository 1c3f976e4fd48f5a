#include "services/http_server.hpp"

#include <sys/socket.h>

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "platform/socket_options.hpp"
#include "protocols/http_status.hpp"

namespace zlt_node::http {
namespace {

using namespace std::chrono_literals;

// After the response, a client that keeps sending gets no more than this.
constexpr std::chrono::milliseconds kDrainTimeout = 2s;
constexpr std::size_t kMaxDrainBytes = std::size_t{1} << 20;
constexpr std::size_t kDrainChunkBytes = 64 * 1024;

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

// A request head, or why there is none to answer.
struct ReceivedHead {
    enum class Kind {
        head,          // `text` holds the head
        nothing_sent,  // the client closed or fell silent first
        evicted,       // the connection was shut down to make room for a newcomer
    };
    Kind kind;
    std::string text;
};

// Once a head is in, the slot is marked busy: the connection no longer waits.
std::expected<ReceivedHead, std::string> receive_head(const net::Socket& connection, net::ConnectionSlots::Slot* slot) {
    if (auto set = net::set_write_timeout(connection, kWriteTimeout); !set) return std::unexpected(set.error());
    auto head = read_head(connection);
    if (slot != nullptr && slot->evicted()) return ReceivedHead{ReceivedHead::Kind::evicted, {}};
    if (!head) return std::unexpected(head.error());
    if (head->empty()) return ReceivedHead{ReceivedHead::Kind::nothing_sent, {}};
    if (slot != nullptr) slot->busy();
    return ReceivedHead{ReceivedHead::Kind::head, std::move(*head)};
}

// What the client sent beyond the head is read and dropped, within limits,
// so that closing the connection does not reset it under the response.
void drain(const net::Socket& connection) {
    ::shutdown(connection.fd(), SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + kDrainTimeout;
    for (std::size_t drained = 0; drained < kMaxDrainBytes;) {
        auto chunk = net::read_some_until(connection, kDrainChunkBytes, deadline);
        if (!chunk || chunk->empty()) return;
        drained += chunk->size();
    }
}

}  // namespace

std::expected<void, std::string> serve_one_request(const net::Socket& connection, net::ConnectionSlots::Slot* slot,
                                                   const Respond& respond) {
    auto received = receive_head(connection, slot);
    if (!received) return std::unexpected(received.error());
    if (received->kind != ReceivedHead::Kind::head) return {};  // no response is owed
    auto written = respond(received->text);
    if (written) drain(connection);
    return written;
}

std::expected<void, std::string> write_response(const net::Socket& connection, std::uint16_t status,
                                                std::string_view content_type, std::string_view body,
                                                std::string_view extra_headers) {
    // Built whole first, so the response leaves in one write call.
    std::string response;
    response.reserve(128 + extra_headers.size() + body.size());
    fmt::format_to(std::back_inserter(response),
                   "{}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n", status_line(status),
                   content_type, body.size(), extra_headers);
    response += body;
    return net::write_all(connection, response);
}

void start_server(const ServerSettings& settings, net::ConnectionWork work) {
    const std::size_t cap = settings.max_connections;
    net::ListenerLines lines{
        .bind_failed = fmt::format("failed to bind {} address {}", settings.address_kind, settings.bind_address),
        .listening =
            fmt::format("{} server listening on http://{}{}", settings.name, settings.bind_address, settings.page),
        .accept_failed = settings.name + " accept error",
        .connection_failed = settings.name + " client error",
        .limit_reached =
            [name = settings.name, cap](const net::Socket&, bool evicted) {
                return fmt::format("{} accept error: {} connections already open; {}", name, cap,
                                   evicted ? "closing the one that waited longest for each new one"
                                           : "closing new ones until one ends");
            },
    };
    net::start_listener(
        {.bind_address = settings.bind_address, .max_connections = cap, .tally = settings.tally, .lines = lines},
        std::move(work));
}

}  // namespace zlt_node::http
