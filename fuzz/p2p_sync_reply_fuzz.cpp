// A reply line as a peer sends it to the sync side: taken as the protocol
// takes a received line, then read as a status reply and as a reply to a
// block request.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "platform/console_format.hpp"
#include "protocols/p2p_protocol.hpp"

namespace {

using zlt_node::p2p::BlockReplyError;
using zlt_node::p2p::read_block_reply;

// A block read from a reply goes back out the way a node sends it and reads
// back the same.
void check_round_trip(std::uint64_t height, const zlt_core::Block& block) {
    const std::string again = zlt_node::p2p::block_reply_line(height, block);
    const auto received = zlt_node::p2p::trim_received_line(again);
    zlt_fuzz::check(received.has_value(), "a block reply line is not UTF-8");
    const auto again_block = read_block_reply(*received, height);
    zlt_fuzz::check(again_block.has_value(), "a block reply line does not read as one");
    zlt_fuzz::check(*again_block == block, "the block changed on the way");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto received =
        zlt_node::p2p::trim_received_line(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!received) return 0;  // not UTF-8: the attempt would end here
    (void)zlt_node::p2p::status_reply_height(*received);

    // Asked as the genesis request first; a reply for another height is then
    // read as the answer to the request for that height.
    std::uint64_t requested = 0;
    auto block = read_block_reply(*received, requested);
    if (!block && block.error().kind == BlockReplyError::Kind::wrong_height) {
        requested = block.error().sent_height;
        block = read_block_reply(*received, requested);
        zlt_fuzz::check(block || block.error().kind != BlockReplyError::Kind::wrong_height,
                        "the height on the line is not the one the reply names");
    }
    if (!block) {
        (void)zlt_node::escape_text(block.error().detail);  // the sync side's console line shows it
        return 0;
    }
    check_round_trip(requested, *block);
    return 0;
}
