#pragma once
// The answering side of the peer-to-peer protocol, free of sockets: the reply
// each request line gets from the chain.

#include <string>
#include <string_view>
#include <utility>

#include "storage/shared_chain.hpp"

namespace zlt_node::p2p {

/// What one request line gets.
struct RequestAnswer {
    enum class Kind {
        reply,            // the reply line is sent
        no_reply,         // an empty line, or a block request whose height is no number
        unknown_message,  // a line that is no request at all: no reply, and the server reports it
    };
    Kind kind;
    /// With Kind::reply, the line to send (line feed included); empty otherwise.
    std::string reply;

    static RequestAnswer replying(std::string line) { return {Kind::reply, std::move(line)}; }
    bool operator==(const RequestAnswer&) const = default;
};

/// The answer to one trimmed request line; a reply is built under one short
/// hold of the chain lock.
RequestAnswer answer_request(std::string_view trimmed_line, SharedChain& chain);

}  // namespace zlt_node::p2p
