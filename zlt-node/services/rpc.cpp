/*
 * Runs the RPC server over HTTP. The listener gives each connection a slot, up to the per-server
 * cap. handle_client serves one request on that connection, writes the answer as JSON, and records
 * the route, status and time taken in the metrics.
 */
#include "services/rpc.hpp"

#include <chrono>
#include <utility>

#include "platform/descriptors.hpp"
#include "protocols/rpc_routes.hpp"
#include "services/http_server.hpp"
#include "services/metrics.hpp"

namespace zlt_node::rpc {
namespace {

constexpr std::string_view kJson = "application/json";

}  // namespace

void start_rpc_server(std::string bind_address, ChainHandle chain) {
    http::start_server({.name = "RPC",
                        .address_kind = "RPC",
                        .bind_address = std::move(bind_address),
                        .page = "/status",
                        .max_connections = connection_cap_per_server(),
                        .tally = &metrics::connections(metrics::Server::rpc)},
                       [chain](const net::Socket& connection, net::ConnectionSlots::Slot& slot) {
                           return handle_client(connection, chain, &slot);
                       });
}

std::expected<void, std::string> handle_client(const net::Socket& connection, const ChainHandle& chain,
                                               net::ConnectionSlots::Slot* slot) {
    return http::serve_one_request(connection, slot, [&](const std::string& head) {
        // Timed from the whole head to the response handed to the system:
        // the node's own work, not the client's pace of sending.
        const auto started = std::chrono::steady_clock::now();
        // The head is scanned and answered against the shared chain; the answer carries the route,
        // so metrics can be kept per route.
        const Answer answer = answer_head(head, scan_request_head(head), *chain);
        auto written = write_json(connection, answer.reply.status, answer.reply.body);
        // Recorded whether or not the write succeeded; the write's result is then returned to the
        // HTTP server.
        metrics::rpc_request(answer.route, answer.reply.status, std::chrono::steady_clock::now() - started);
        return written;
    });
}

std::expected<void, std::string> write_json(const net::Socket& connection, std::uint16_t status,
                                            std::string_view body) {
    // Every reply from this server carries the JSON content type, whatever its status.
    return http::write_response(connection, status, kJson, body);
}

}  // namespace zlt_node::rpc
