// A reply line as a peer sends it to the sync side: checked as UTF-8,
// trimmed, and read as a status reply and as a block reply.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console_format.hpp"
#include "fuzz_support.hpp"
#include "p2p_protocol.hpp"
#include "text.hpp"
#include "zlt_core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (!zlt_node::is_valid_utf8(line)) return 0;  // the attempt would end here
    const std::string_view reply = zlt_node::trim_unicode_whitespace(line);

    (void)zlt_node::p2p::status_reply_height(reply);
    (void)zlt_node::p2p::is_not_found_reply(reply);
    (void)zlt_node::escape_text(reply);
    const auto parts = zlt_node::p2p::split_block_reply(reply);
    if (!parts) return 0;
    (void)zlt_node::escape_text(parts->height_text);
    const auto height = zlt_node::parse_height(parts->height_text);
    if (!height) return 0;
    const auto block = zlt_core::from_json<zlt_core::Block>(parts->json_text);
    if (!block) {
        (void)zlt_node::escape_text(block.error());
        return 0;
    }
    // What a peer thread accepts, a node sends back the same way.
    const std::string again = zlt_node::p2p::block_reply_line(*height, *block);
    const auto again_parts = zlt_node::p2p::split_block_reply(zlt_node::trim_unicode_whitespace(again));
    zlt_fuzz::check(again_parts.has_value(), "a block reply line does not read as one");
    zlt_fuzz::check(zlt_node::parse_height(again_parts->height_text) == height, "the height changed on the way");
    const auto again_block = zlt_core::from_json<zlt_core::Block>(again_parts->json_text);
    zlt_fuzz::check(again_block.has_value() && *again_block == *block, "the block changed on the way");
    return 0;
}
