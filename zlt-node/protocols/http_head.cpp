#include "protocols/http_head.hpp"

#include "platform/text.hpp"

namespace zlt_node::http {
namespace {

// The first line without its line feed and a carriage return before that.
std::string_view first_line(std::string_view text) {
    const std::size_t line_feed = text.find('\n');
    if (line_feed == std::string_view::npos) return text;
    std::string_view line = text.substr(0, line_feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

HeadState scan_request_head(std::string_view received) {
    const std::string_view scanned = received.substr(0, kMaxRequestHeadBytes);
    // A line feed directly followed by an empty line (bare or with a carriage
    // return) ends the head; so does an empty first line.
    const bool ended = scanned.starts_with("\n") || scanned.starts_with("\r\n") ||
                       scanned.find("\n\n") != std::string_view::npos ||
                       scanned.find("\n\r\n") != std::string_view::npos;
    if (ended) return HeadState::complete;
    return received.size() >= kMaxRequestHeadBytes ? HeadState::too_large : HeadState::incomplete;
}

RequestLine parse_request_line(std::string_view request_bytes) {
    const std::string text = utf8_lossy(request_bytes);
    const auto pieces = split_unicode_whitespace(first_line(text));
    RequestLine line;
    if (!pieces.empty()) line.method = pieces[0];
    if (pieces.size() >= 2) line.target = pieces[1];
    return line;
}

}  // namespace zlt_node::http
