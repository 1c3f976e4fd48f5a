/*
 * Turns one received request head into a status, a content type and a body for the explorer. The
 * head state is checked first, and only GET requests go on from there. Targets under /api/ get
 * api_reply's JSON, and /assets/ names an embedded file. A few page paths, with any query dropped,
 * map to HTML assets; anything else gets a 404 in plain text.
 */
#include "protocols/explorer_pages.hpp"

#include "protocols/http_status.hpp"

namespace zlt_node::explorer {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kAssetPrefix = "/assets/";

// The content type follows the name's ending; any other ending is sent as
// application/octet-stream.
std::string_view content_type_of(std::string_view name) {
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    if (name.ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

Response not_found() { return {http::kNotFound, kText, "Not found\n"}; }

Response asset(std::string_view name) {
    const auto bytes = explorer_asset(name);
    if (!bytes) return not_found();
    return {http::kOk, content_type_of(name), std::string(*bytes)};
}

// The page for a path: the pages read what they show (a height, a hash, an
// address) from their own path and ask the API for it.
std::optional<std::string_view> page_of(std::string_view path) {
    if (path == "/") return "index.html";
    if (path == "/chart") return "chart.html";
    // The size check needs something after "/block/", which is seven characters long, so a bare
    // "/block/" is not found.
    if (path.starts_with("/block/") && path.size() > 7) return "block.html";
    if (path.starts_with("/address/")) return "address.html";
    return std::nullopt;
}

}  // namespace

Response explorer_response(std::string_view head, http::HeadState state, SharedChain& chain,
                           const PeerSnapshot& peers) {
    if (state == http::HeadState::too_large) return {http::kBadRequest, kText, "Request head too large\n"};
    const http::RequestLine line = http::parse_request_line(head);
    // The method must be exactly "GET"; any other, including "get" in lower case, gets a 404.
    if (line.method != "GET") return not_found();
    const std::string_view target = line.target;
    if (target.starts_with("/api/")) {
        ApiReply reply = api_reply(target, chain, peers);
        return {reply.status, kJson, std::move(reply.body)};
    }
    // The asset name is the rest of the target, including any query part.
    if (target.starts_with(kAssetPrefix)) return asset(target.substr(kAssetPrefix.size()));
    const std::string_view path = target.substr(0, target.find('?'));
    if (const auto page = page_of(path)) return asset(*page);
    return not_found();
}

}  // namespace zlt_node::explorer
