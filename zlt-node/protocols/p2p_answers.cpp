/*
 * Turns one trimmed request line into an answer. classify_request picks the kind of request. For
 * status and block requests, the reply builder takes a read hold and releases it before returning,
 * so no hold outlives one line.
 */
#include "protocols/p2p_answers.hpp"

#include "protocols/p2p_protocol.hpp"

namespace zlt_node::p2p {
namespace {

std::string status_reply(SharedChain& chain) {
    const auto reading = chain.read();
    return status_reply_line(reading->tip_height(), reading.total_mined_reward());
}

std::string block_reply(SharedChain& chain, std::uint64_t height) {
    const auto reading = chain.read();
    // A height with no block still gets a reply, the not-found line, rather than no reply at all.
    if (const zlt_core::Block* block = reading.block_by_height(height)) return block_reply_line(height, *block);
    return not_found_reply_line(height);
}

}  // namespace

RequestAnswer answer_request(std::string_view trimmed_line, SharedChain& chain) {
    const InboundRequest request = classify_request(trimmed_line);
    switch (request.kind) {
        case InboundRequest::Kind::status: return RequestAnswer::replying(status_reply(chain));
        case InboundRequest::Kind::get_block: return RequestAnswer::replying(block_reply(chain, request.height));
        case InboundRequest::Kind::ignored: return {RequestAnswer::Kind::no_reply, {}};
        // Unknown requests break out of the switch to the unknown_message return below, as does
        // any value not listed in it.
        case InboundRequest::Kind::unknown: break;
    }
    return {RequestAnswer::Kind::unknown_message, {}};
}

}  // namespace zlt_node::p2p
