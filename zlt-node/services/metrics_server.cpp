#include "metrics_server.hpp"

#include <utility>

#include "console.hpp"
#include "descriptors.hpp"
#include "http_server.hpp"
#include "http_status.hpp"
#include "threads.hpp"

namespace zlt_node::metrics {
namespace {

constexpr std::string_view kText = "text/plain; charset=utf-8";

void run_listener(const std::string& bind_address, const NodeMetrics& metrics) {
    auto listener = net::bind_listener(bind_address);
    if (!listener) {
        console::err("failed to bind metrics address {}: {}", bind_address, listener.error());
        return;
    }
    console::out("Metrics server listening on http://{}/metrics", bind_address);
    http::serve_connections(*listener,
                            {.name = "Metrics",
                             .max_connections = kMetricsConnectionCap,
                             .tally = &connections(Server::metrics)},
                            [&metrics](const net::Socket& connection, net::ConnectionSlots::Slot& slot) {
                                return handle_scrape(connection, metrics, &slot);
                            });
}

}  // namespace

void start_metrics_server(std::string bind_address, const NodeMetrics& metrics) {
    auto started = spawn_detached(
        [bind_address = std::move(bind_address), &metrics] { run_listener(bind_address, metrics); });
    if (!started) console::err("Metrics server not started: {}", started.error());
}

Response respond_to_head(std::string_view head, http::HeadState state, const NodeMetrics& metrics) {
    if (state == http::HeadState::too_large) return {http::kBadRequest, kText, "Request head too large\n"};
    const http::RequestLine line = http::parse_request_line(head);
    if (line.method != "GET" || line.target != "/metrics") return {http::kNotFound, kText, "Not found\n"};
    return {http::kOk, NodeMetrics::kContentType, metrics.page()};
}

std::expected<void, std::string> handle_scrape(const net::Socket& connection, const NodeMetrics& metrics,
                                               net::ConnectionSlots::Slot* slot) {
    auto head = http::receive_head(connection, slot);
    if (!head) return std::unexpected(head.error());
    if (!head->has_value()) return {};
    const Response response = respond_to_head(**head, http::scan_request_head(**head), metrics);
    auto written = http::write_response(connection, response.status, response.content_type, response.body);
    if (written) http::drain(connection);
    return written;
}

}  // namespace zlt_node::metrics
