#pragma once
// The answering side of the peer-to-peer protocol, free of sockets: the reply
// each request line gets from the chain.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shared_chain.hpp"

namespace zlt_node::p2p {

/// A line that is no request: it gets no reply, and the server reports it.
struct UnknownMessage {
    bool operator==(const UnknownMessage&) const = default;
};

/// The reply line (line feed included) to one trimmed request line, built
/// under one short hold of the chain lock; nothing for a line that gets no
/// reply (an empty line, or a block request whose height is no number);
/// UnknownMessage for a line that is no request at all.
std::expected<std::optional<std::string>, UnknownMessage> answer_request(std::string_view trimmed_line,
                                                                         SharedChain& chain);

}  // namespace zlt_node::p2p
