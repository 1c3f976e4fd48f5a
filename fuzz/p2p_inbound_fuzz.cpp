// What a connected peer sends to the inbound server: bytes in arbitrary
// segments, cut into lines, checked as UTF-8, trimmed and answered as the
// connection handler does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console_format.hpp"
#include "fuzz_support.hpp"
#include "line_reader.hpp"
#include "p2p.hpp"
#include "p2p_protocol.hpp"
#include "text.hpp"

namespace {

// The server's own bound on a request line.
constexpr std::size_t kMaxRequestLineBytes = 4096;

void handle_line(const std::string& line, const zlt_node::ChainHandle& chain) {
    zlt_fuzz::check(line.size() <= kMaxRequestLineBytes, "a line longer than the limit got through");
    if (!zlt_node::is_valid_utf8(line)) return;  // the connection would end here
    const std::string_view trimmed = zlt_node::trim_unicode_whitespace(line);
    const auto request = zlt_node::p2p::classify_request(trimmed);
    if (request.kind == zlt_node::p2p::InboundRequest::Kind::unknown) {
        // The handler would print this line (kept off the fuzzer's output here).
        const std::string shown = zlt_node::escape_text(trimmed);
        for (const char c : shown) {
            zlt_fuzz::check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "a control byte in a console line");
        }
        return;
    }
    const auto reply = zlt_node::p2p::answer_request(trimmed, std::nullopt, chain);
    if (reply) {
        zlt_fuzz::check(reply->ends_with('\n') && reply->find('\n') == reply->size() - 1,
                        "a reply is not exactly one line");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const zlt_node::ChainHandle chain = zlt_fuzz::sample_chain();
    zlt_node::net::LineSplitter splitter(kMaxRequestLineBytes);
    for (const std::string_view segment :
         zlt_fuzz::segments(std::string_view(reinterpret_cast<const char*>(data), size))) {
        splitter.append(segment);
        while (true) {
            auto line = splitter.next_line();
            if (!line) return 0;  // over-long: the connection would end here
            if (!line->has_value()) break;
            handle_line(**line, chain);
        }
    }
    if (const auto last = splitter.take_rest()) handle_line(*last, chain);
    return 0;
}
