/*
 * Listens on a loopback port and serves one connection at a time on its own thread, recording each
 * request line and writing back the reply its script gives. An empty reply sends nothing, and no
 * reply ends the connection after sending end of stream. The destructor sets stopping_ and shuts
 * down the listener and the connection being served, so a blocked accept or read returns and the
 * thread can be joined. serve_chain builds a script that answers status and block requests from a
 * chain.
 */
#include "support/fake_peer.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/address_lookup.hpp"
#include "platform/connections.hpp"
#include "support/test_support.hpp"
#include "zlt_core/json.hpp"

namespace zlt_test {

FakePeer::FakePeer(Script script) : script_(std::move(script)) {
    auto listener = zlt_node::net::bind_listener("127.0.0.1:0");
    if (!listener) {
        ADD_FAILURE() << "fake peer cannot listen: " << listener.error();
        return;
    }
    listener_ = std::move(*listener);
    port_ = zlt_node::net::local_port(listener_).value_or(0);
    // The thread starts only when listening succeeded; otherwise port_ stays 0.
    thread_ = std::thread([this] { serve(); });
}

FakePeer::~FakePeer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Wakes the thread from accept() or from reading its connection.
        if (listener_.valid()) ::shutdown(listener_.fd(), SHUT_RDWR);
        // serving_fd_ is set and cleared under the mutex, so this shuts down exactly the
        // connection being served, if any.
        if (serving_fd_ >= 0) ::shutdown(serving_fd_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
}

std::string FakePeer::address() const { return loopback(port_); }

std::vector<std::string> FakePeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FakePeer::requests_once_ended(std::size_t connections) const {
    std::unique_lock lock(mutex_);
    // Waits with no timeout until the given number of connections have ended or the peer is
    // stopping.
    connection_ended_.wait(lock, [&] { return connections_ended_ >= connections || stopping_; });
    return requests_;
}

void FakePeer::serve() {
    while (true) {
        auto connection = zlt_node::net::accept_connection(listener_);
        {
            std::lock_guard lock(mutex_);
            // Checked after accept returns, since the destructor's shutdown makes accept fail.
            if (stopping_ || !connection) return;
            serving_fd_ = connection->fd();
        }
        serve_connection(std::move(*connection));
    }
}

void FakePeer::serve_connection(zlt_node::net::Socket connection) {
    // The reader owns a duplicate descriptor, while `connection` is kept for writing replies.
    auto read_handle = zlt_node::net::duplicate(connection);
    if (!read_handle) return;
    zlt_node::net::LineReader reader(std::move(*read_handle), std::size_t{1} << 20);
    while (true) {
        auto line = reader.read_line();
        // A read error or end of stream ends this connection and moves on to the next accept.
        if (!line || line->end_of_stream()) break;
        std::string request = std::move(line->text);
        if (request.ends_with('\n')) request.pop_back();
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            requests_.push_back(request);
        }
        // The script runs outside the lock, so requests() can be read while it works.
        const std::optional<std::string> reply = script_(request);
        if (!reply) {
            close_after_reading_the_rest(connection, reader);
            break;
        }
        // An empty reply keeps the connection open without writing; a failed write ends it.
        if (!reply->empty() && !zlt_node::net::write_all(connection, *reply)) break;
    }
    std::lock_guard lock(mutex_);
    serving_fd_ = -1;
    // Counted however the connection ended: by the requester, by the script or by stopping.
    ++connections_ended_;
    connection_ended_.notify_all();
}

// A socket closed with bytes unread sends a reset, which may reach the
// requester before the replies it has not read yet. The end of the stream
// is sent first, and what still comes is read until the requester closes.
void FakePeer::close_after_reading_the_rest(const zlt_node::net::Socket& connection,
                                            zlt_node::net::LineReader& reader) {
    ::shutdown(connection.fd(), SHUT_WR);
    while (true) {
        auto line = reader.read_line();
        if (!line || line->end_of_stream()) return;
    }
}

FakePeer::Script serve_chain(zlt_core::Chain chain, std::map<std::string, std::optional<std::string>> overrides) {
    return [chain = std::move(chain),
            overrides = std::move(overrides)](const std::string& request) -> std::optional<std::string> {
        // Overrides win over everything, so an override can close the connection (nullopt) or stay
        // silent ("").
        if (const auto found = overrides.find(request); found != overrides.end()) return found->second;
        if (request == "STATUS?") {
            return "STATUS height=" + std::to_string(chain.tip_height()) +
                   " total_mined=" + std::to_string(chain.total_mined_reward()) + "\n";
        }
        constexpr std::string_view kGetBlock = "GET_BLOCK height=";
        if (request.starts_with(kGetBlock)) {
            const std::uint64_t height = std::stoull(request.substr(kGetBlock.size()));
            if (const auto* block = chain.get_block_by_height(height)) return block_reply(height, *block);
            return "BLOCK_NOT_FOUND height=" + std::to_string(height) + "\n";
        }
        // An unrecognised request gets no reply, but the connection stays open.
        return std::string();
    };
}

std::string block_reply(std::uint64_t height, const zlt_core::Block& block) {
    // One line: "BLOCK height=N ", then the block as compact JSON, then a line feed.
    return "BLOCK height=" + std::to_string(height) + " " + zlt_core::to_json_compact(block) + "\n";
}

}  // namespace zlt_test
