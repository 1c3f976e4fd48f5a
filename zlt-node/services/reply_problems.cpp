#include "services/reply_problems.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/console_format.hpp"
#include "protocols/p2p_protocol.hpp"
#include "services/metrics.hpp"

namespace zlt_node::p2p {
namespace {

// The request a reply answered: the genesis request has lines of its own.
enum class Asked { genesis, block };

// The line for standard error that says why a reply holds no block, for the
// genesis request and for any other. In each, {peer} is the peer, {height}
// the height asked for, {sent} the height on the reply, {detail} what was wrong.
struct ReplyProblemFormats {
    std::string_view genesis;
    std::string_view block;
};

ReplyProblemFormats reply_problem_formats(BlockReplyError::Kind kind) {
    using Kind = BlockReplyError::Kind;
    switch (kind) {
        case Kind::not_found:
            return {"P2P: peer {peer} does not have genesis block 0",
                    "P2P: peer {peer} reported BLOCK_NOT_FOUND for height {height}"};
        case Kind::unexpected:
            return {"P2P: unexpected response for genesis from {peer}: {detail}",
                    "P2P: unexpected response from {peer}: {detail}"};
        case Kind::invalid_height:
            return {"P2P: invalid genesis BLOCK height from {peer}: {detail}",
                    "P2P: invalid BLOCK height from {peer}: {detail}"};
        case Kind::wrong_height:
            return {"P2P: peer {peer} sent BLOCK height {sent} when we expected 0 for genesis",
                    "P2P: peer {peer} sent block height {sent} when we expected {height}"};
        case Kind::invalid_json: break;
    }
    return {"P2P: failed to parse genesis block JSON from {peer}: {detail}",
            "P2P: failed to parse block JSON from {peer} for height {height}: {detail}"};
}

// The detail is the peer's text (or the reader's message about it): it is
// escaped, so it can neither forge a line of its own nor reach a terminal as
// an escape sequence.
std::string reply_problem_line(Asked asked, const BlockReplyError& error, const std::string& peer,
                               std::uint64_t height) {
    const ReplyProblemFormats formats = reply_problem_formats(error.kind);
    return fmt::format(fmt::runtime(asked == Asked::genesis ? formats.genesis : formats.block), fmt::arg("peer", peer),
                       fmt::arg("height", height), fmt::arg("sent", error.sent_height),
                       fmt::arg("detail", escape_text(error.detail)));
}

}  // namespace

std::expected<zlt_core::Block, std::string> block_in_reply(const net::LineRead& reply, const std::string& peer,
                                                           std::uint64_t height) {
    if (reply.end_of_stream()) {
        return std::unexpected(fmt::format("P2P: connection closed by peer {} while fetching block {}", peer, height));
    }
    auto block = read_block_reply(reply.text, height);
    if (!block) return std::unexpected(reply_problem_line(Asked::block, block.error(), peer, height));
    return std::move(*block);
}

std::expected<zlt_core::Block, std::string> genesis_in_reply(const std::string& reply, const std::string& peer) {
    auto genesis = read_block_reply(reply, 0);
    if (!genesis) return std::unexpected(reply_problem_line(Asked::genesis, genesis.error(), peer, 0));
    return std::move(*genesis);
}

void report_reply_problem(const std::string& peer, const std::string& line) {
    metrics::peer_sync_failed(peer);
    console::err_line(line);
}

}  // namespace zlt_node::p2p
