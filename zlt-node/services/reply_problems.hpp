#pragma once
// A peer's reply to a block request, as the sync takes it: the block it
// holds, or the line for standard error that says why it holds none.

#include <cstdint>
#include <expected>
#include <string>

#include "platform/line_reader.hpp"
#include "zlt_core/types.hpp"

namespace zlt_node::p2p {

/// The block in the reply to the request for `height`, or the line that
/// says why there is none: the peer closed the connection instead, or the
/// reply was no block.
std::expected<zlt_core::Block, std::string> block_in_reply(const net::LineRead& reply, const std::string& peer,
                                                           std::uint64_t height);

/// The same for the reply to the request for the peer's genesis block,
/// whose lines say so.
std::expected<zlt_core::Block, std::string> genesis_in_reply(const std::string& reply, const std::string& peer);

/// A reply that held no block ends the attempt normally: the peer's failure
/// is counted and `line` printed.
void report_reply_problem(const std::string& peer, const std::string& line);

}  // namespace zlt_node::p2p
