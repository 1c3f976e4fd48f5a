#pragma once
// The block explorer over HTTP, free of sockets: its pages (built into the
// binary from protocols/explorer_assets/), its JSON API under /api/, and the
// headers that keep a page from running anything but the node's own script.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocols/explorer_api.hpp"
#include "protocols/http_head.hpp"
#include "storage/shared_chain.hpp"

namespace zlt_node::explorer {

/// Sent with every response. The pages run only the node's own script file
/// and load nothing from another host; no inline script or style runs, so a
/// text from a block that slipped into the page as markup still could not.
inline constexpr std::string_view kSecurityHeaders =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Cache-Control: no-store\r\n";

struct Response {
    std::uint16_t status;
    std::string_view content_type;
    std::string body;
};

/// The response to a request whose head was received as `head` in `state`.
/// Read-only: a method other than GET is not found, as is any
/// target that names no page, asset or API route.
Response explorer_response(std::string_view head, http::HeadState state, SharedChain& chain, const PeerSnapshot& peers);

/// The bytes of the asset file `name` ("index.html", "explorer.js", ...).
std::optional<std::string_view> explorer_asset(std::string_view name);

}  // namespace zlt_node::explorer
