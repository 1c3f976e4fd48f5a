#pragma once
// The metrics page over HTTP: GET /metrics answers with every metric in the
// Prometheus text format; anything else is not found. One request per
// connection, served like the RPC server's (http_server.hpp).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/connection_slots.hpp"
#include "platform/socket_io.hpp"
#include "protocols/http_head.hpp"
#include "services/node_metrics.hpp"

namespace zlt_node::metrics {

/// Starts the listener thread for `bind_address` and returns at once;
/// `metrics` must live as long as the process.
void start_metrics_server(std::string bind_address, const NodeMetrics& metrics);

struct Response {
    std::uint16_t status;
    std::string_view content_type;
    std::string body;
};

/// The response to a request whose head was received as `head` in `state`:
/// the page for a GET of /metrics, 400 for a head too large, 404 otherwise.
Response respond_to_head(std::string_view head, http::HeadState state, const NodeMetrics& metrics);

/// Reads one request head from `connection` and writes its response.
std::expected<void, std::string> handle_scrape(const net::Socket& connection, const NodeMetrics& metrics,
                                               net::ConnectionSlots::Slot* slot = nullptr);

}  // namespace zlt_node::metrics
