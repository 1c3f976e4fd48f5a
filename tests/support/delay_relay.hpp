#pragma once
// A TCP relay for network tests: it listens on 127.0.0.1 (any free port) in
// front of a target address, and every connection made to it gets one of its
// own to the target. Each byte is passed on a fixed delay after it arrived,
// in each direction: a link with that one-way latency and no bandwidth limit.
// The end of a stream is passed on the same way; a reset closes both sides.
//
// set_delay() makes the link slow (or fast again); break_within_next_line()
// ends one connection in the middle of a line, as a dropped link does.
//
// cut() makes a partition: nothing passes in either direction, on open
// connections or new ones (those reach the target only after restore()).
// What is sent meanwhile waits, as TCP would keep retransmitting it, and
// arrives after restore(), unless an end has closed its connection first.
//
//   DelayRelay relay(node.p2p_address(), 50ms);
//   NodeProcess follower({.peers = {relay.address()}});

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "platform/socket_io.hpp"

namespace zlt_test {

class DelayRelay {
public:
    /// Starts relaying to `target` ("host:port"); the test fails if the
    /// relay cannot listen.
    DelayRelay(std::string target, std::chrono::milliseconds delay_each_way);
    /// Stops relaying and closes every connection at once.
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    /// "127.0.0.1:<port>", the address to connect to instead of the target.
    std::string address() const;
    unsigned port() const { return port_; }

    /// Starts a partition; nothing passes until restore().
    void cut();
    /// Ends the partition: what waited is passed on, and connections made
    /// meanwhile are made to the target.
    void restore();

    /// Bytes received from either side and not yet passed on.
    std::size_t bytes_waiting() const { return bytes_waiting_.load(); }

    /// Connections accepted so far (what a benchmark of idle peers counts).
    std::size_t connections_accepted() const { return connections_accepted_.load(); }

    /// The delay for bytes that arrive from now on (what is on its way keeps
    /// its own): a link that turns slow, and fast again.
    void set_delay(std::chrono::milliseconds delay_each_way);
    /// The next line that passes, in either direction, is cut halfway: its
    /// first half is passed on and both ends of that connection are closed.
    void break_within_next_line();

private:
    using Clock = std::chrono::steady_clock;

    // Bytes on their way in one direction; an empty chunk is the end of the stream.
    struct Chunk {
        Clock::time_point due;
        std::string bytes;
    };
    struct Direction {
        std::deque<Chunk> chunks;
        bool read_ended = false;   // the sender's end of stream has been read
        bool write_ended = false;  // and passed on
    };
    struct Link {
        zlt_node::net::Socket client;
        zlt_node::net::Socket server;  // not yet connected while cut
        Direction up;                  // client to server
        Direction down;                // server to client
        bool broken = false;
    };

    void run();
    void accept_one();
    void connect_waiting_links();
    void receive(const zlt_node::net::Socket& from, Direction& direction, Link& link);
    void deliver(const zlt_node::net::Socket& to, Direction& direction, Link& link, Clock::time_point now);
    bool break_within(const zlt_node::net::Socket& to, std::string& bytes, Link& link);
    int poll_timeout_ms(Clock::time_point now) const;
    void wake();

    const std::string target_;
    std::atomic<std::chrono::milliseconds> delay_;
    std::atomic<bool> break_within_line_{false};
    zlt_node::net::Socket listener_;
    unsigned port_ = 0;
    zlt_node::UniqueFd wake_read_;
    zlt_node::UniqueFd wake_write_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> cut_{false};
    std::atomic<std::size_t> bytes_waiting_{0};
    std::atomic<std::size_t> connections_accepted_{0};
    std::list<Link> links_;  // the relay thread's alone
    std::thread thread_;
};

}  // namespace zlt_test
