#pragma once
// A scripted peer for sync tests: listens on 127.0.0.1 (any free port),
// serves one connection at a time and answers each request line as its
// script says. It records every request it received.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/line_reader.hpp"
#include "platform/socket_io.hpp"
#include "zlt_core/chain.hpp"

namespace zlt_test {

class FakePeer {
public:
    /// Given a request line (without its line feed), the bytes to send back:
    /// "" sends nothing and keeps reading; nothing closes the connection (after
    /// reading, unanswered, whatever the requester still sends, so that it
    /// reads the end of the stream and never a reset).
    using Script = std::function<std::optional<std::string>(const std::string& request)>;

    explicit FakePeer(Script script);
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;
    /// Stops accepting and ends the connection being served.
    ~FakePeer();

    unsigned port() const { return port_; }
    /// "127.0.0.1:<port>"
    std::string address() const;
    /// Every request line received so far, across connections.
    std::vector<std::string> requests() const;
    /// Every request line received, once `connections` connections have
    /// ended. Requests sent ahead of their replies are read as the peer gets
    /// to them, so only then are they all here.
    std::vector<std::string> requests_once_ended(std::size_t connections = 1) const;

private:
    void serve();
    void serve_connection(zlt_node::net::Socket connection);
    static void close_after_reading_the_rest(const zlt_node::net::Socket& connection,
                                             zlt_node::net::LineReader& reader);

    Script script_;
    zlt_node::net::Socket listener_;
    unsigned port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable connection_ended_;
    std::vector<std::string> requests_;
    std::size_t connections_ended_ = 0;
    int serving_fd_ = -1;
    bool stopping_ = false;
    std::thread thread_;
};

/// A script that answers like a node holding `chain` ("STATUS?" and
/// "GET_BLOCK height=" lines); a request found in `overrides` gets that reply
/// instead (nothing: the connection is closed).
FakePeer::Script serve_chain(zlt_core::Chain chain, std::map<std::string, std::optional<std::string>> overrides = {});

/// "BLOCK height=<height> <compact JSON of block>\n"
std::string block_reply(std::uint64_t height, const zlt_core::Block& block);

}  // namespace zlt_test
