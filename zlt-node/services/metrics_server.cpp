/*
 * Serves the metrics page. start_metrics_server starts an HTTP listener that holds at most
 * kMetricsConnectionCap connections and counts them into the metrics server's tally. Each accepted
 * connection goes to handle_scrape, which reads one request head and writes the response chosen by
 * respond_to_head. respond_to_head takes no socket, so the choice of answer can be called without
 * a connection.
 */
#include "services/metrics_server.hpp"

#include <utility>

#include "platform/descriptors.hpp"
#include "protocols/http_status.hpp"
#include "services/http_server.hpp"

namespace zlt_node::metrics {
namespace {

// Used for the error bodies only; the page itself is sent with NodeMetrics::kContentType.
constexpr std::string_view kText = "text/plain; charset=utf-8";

}  // namespace

void start_metrics_server(std::string bind_address, const NodeMetrics& metrics) {
    http::start_server({.name = "Metrics",
                        .address_kind = "metrics",
                        .bind_address = std::move(bind_address),
                        .page = "/metrics",
                        .max_connections = kMetricsConnectionCap,
                        .tally = &connections(Server::metrics)},
                       [&metrics](const net::Socket& connection, net::ConnectionSlots::Slot& slot) {
                           // The lambda captures `metrics` by reference for the listener's whole
                           // life, which is why it must outlive every connection.
                           return handle_scrape(connection, metrics, &slot);
                       });
}

Response respond_to_head(std::string_view head, http::HeadState state, const NodeMetrics& metrics) {
    // A head that came in too large is answered 400 before any parse is tried.
    if (state == http::HeadState::too_large) return {http::kBadRequest, kText, "Request head too large\n"};
    const http::RequestLine line = http::parse_request_line(head);
    // A HEAD or POST, or a GET of any other target, gets 404.
    if (line.method != "GET" || line.target != "/metrics") return {http::kNotFound, kText, "Not found\n"};
    return {http::kOk, NodeMetrics::kContentType, metrics.page()};
}

std::expected<void, std::string> handle_scrape(const net::Socket& connection, const NodeMetrics& metrics,
                                               net::ConnectionSlots::Slot* slot) {
    return http::serve_one_request(connection, slot, [&](const std::string& head) {
        const Response response = respond_to_head(head, http::scan_request_head(head), metrics);
        // The write's result becomes the callback's, and so handle_scrape's.
        return http::write_response(connection, response.status, response.content_type, response.body);
    });
}

}  // namespace zlt_node::metrics
