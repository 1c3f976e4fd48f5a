#include "support/delay_relay.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "platform/address_lookup.hpp"
#include "platform/connections.hpp"
#include "support/test_support.hpp"

namespace zlt_test {
namespace {

constexpr std::size_t kReadChunkBytes = 65536;
constexpr std::chrono::seconds kConnectTimeout{5};

// A link passes each chunk on when it is due, like a router: the sender's
// kernel must not hold small writes back waiting for acknowledgements.
void send_without_delay(const zlt_node::net::Socket& socket) {
    const int on = 1;
    ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

DelayRelay::DelayRelay(std::string target, std::chrono::milliseconds delay_each_way)
    : target_(std::move(target)), delay_(delay_each_way) {
    auto listener = zlt_node::net::bind_listener("127.0.0.1:0");
    if (!listener) {
        ADD_FAILURE() << "delay relay cannot listen: " << listener.error();
        return;
    }
    listener_ = std::move(*listener);
    port_ = zlt_node::net::local_port(listener_).value_or(0);
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        ADD_FAILURE() << "delay relay has no wake-up pipe: " << zlt_node::os_error_text(errno);
        return;
    }
    wake_read_ = zlt_node::UniqueFd(ends[0]);
    wake_write_ = zlt_node::UniqueFd(ends[1]);
    thread_ = std::thread([this] { run(); });
}

DelayRelay::~DelayRelay() {
    stopping_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
}

std::string DelayRelay::address() const { return loopback(port_); }

void DelayRelay::cut() {
    cut_ = true;
    wake();
}

void DelayRelay::restore() {
    cut_ = false;
    wake();
}

void DelayRelay::set_delay(std::chrono::milliseconds delay_each_way) { delay_ = delay_each_way; }

void DelayRelay::break_within_next_line() {
    break_within_line_ = true;
    wake();
}

void DelayRelay::wake() {
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(wake_write_.fd(), &byte, 1);  // a full pipe wakes as well
}

void DelayRelay::run() {
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        if (!cut_) {
            connect_waiting_links();
            for (Link& link : links_) {
                if (link.server.valid()) deliver(link.server, link.up, link, now);
                deliver(link.client, link.down, link, now);
            }
        }
        std::erase_if(links_,
                      [](const Link& link) { return link.broken || (link.up.write_ended && link.down.write_ended); });

        // What to wait for: the wake-up pipe, the listener, and per link its
        // two sockets, to read and, where a due chunk could not be written, to write.
        std::vector<pollfd> waits{{wake_read_.fd(), POLLIN, 0}, {listener_.fd(), POLLIN, 0}};
        const auto watch = [&](const zlt_node::net::Socket& socket, const Direction& incoming,
                               const Direction& outgoing) {
            short events = incoming.read_ended ? 0 : POLLIN;
            if (!cut_ && !outgoing.chunks.empty() && outgoing.chunks.front().due <= now) events |= POLLOUT;
            // A socket with nothing to wait for is left out (poll skips a
            // negative descriptor): a hang-up would otherwise wake every turn.
            waits.push_back({events == 0 ? -1 : socket.fd(), events, 0});
        };
        for (const Link& link : links_) {
            watch(link.client, link.up, link.down);
            if (link.server.valid()) watch(link.server, link.down, link.up);
        }
        if (::poll(waits.data(), waits.size(), poll_timeout_ms(now)) < 0 && errno != EINTR) {
            ADD_FAILURE() << "delay relay cannot poll: " << zlt_node::os_error_text(errno);
            return;
        }

        std::array<char, 64> drained{};
        while (::read(wake_read_.fd(), drained.data(), drained.size()) > 0) {
        }
        if ((waits[1].revents & POLLIN) != 0) accept_one();
        std::size_t index = 2;
        for (Link& link : links_) {
            if (index >= waits.size()) break;  // accepted just now: watched from the next turn
            if (waits[index++].revents != 0) receive(link.client, link.up, link);
            if (!link.server.valid()) continue;
            if (waits[index++].revents != 0) receive(link.server, link.down, link);
        }
    }
}

void DelayRelay::accept_one() {
    auto client = zlt_node::net::accept_connection(listener_);
    if (!client) return;
    ++connections_accepted_;
    send_without_delay(*client);
    Link link;
    link.client = std::move(*client);
    links_.push_back(std::move(link));
}

// A target that cannot be reached closes the relayed connection at once.
void DelayRelay::connect_waiting_links() {
    for (Link& link : links_) {
        if (link.server.valid() || link.broken) continue;
        auto server = zlt_node::net::connect_to(target_, kConnectTimeout);
        if (server) {
            send_without_delay(*server);
            link.server = std::move(*server);
        } else {
            link.broken = true;
        }
    }
}

void DelayRelay::receive(const zlt_node::net::Socket& from, Direction& direction, Link& link) {
    if (direction.read_ended) return;
    std::string bytes(kReadChunkBytes, '\0');
    const ssize_t received = ::recv(from.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (received < 0) {
        if (errno != EAGAIN && errno != EINTR) link.broken = true;
        return;
    }
    bytes.resize(static_cast<std::size_t>(received));
    if (received == 0) direction.read_ended = true;  // the empty chunk passes the end on
    bytes_waiting_ += bytes.size();
    direction.chunks.push_back(Chunk{Clock::now() + delay_.load(), std::move(bytes)});
}

void DelayRelay::deliver(const zlt_node::net::Socket& to, Direction& direction, Link& link, Clock::time_point now) {
    while (!direction.chunks.empty() && direction.chunks.front().due <= now) {
        std::string& bytes = direction.chunks.front().bytes;
        if (bytes.empty()) {
            ::shutdown(to.fd(), SHUT_WR);
            direction.write_ended = true;
            direction.chunks.pop_front();
            continue;
        }
        if (break_within_line_ && break_within(to, bytes, link)) return;
        const ssize_t sent = ::send(to.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno != EAGAIN && errno != EINTR) link.broken = true;
            return;  // written when the socket has room (POLLOUT)
        }
        bytes_waiting_ -= static_cast<std::size_t>(sent);
        bytes.erase(0, static_cast<std::size_t>(sent));
        if (bytes.empty()) direction.chunks.pop_front();
    }
}

// Passes on the first half of the chunk's first line and breaks the link,
// when the chunk starts a line of at least two bytes; otherwise false, and
// the chunk goes as usual (the break waits for the next line).
bool DelayRelay::break_within(const zlt_node::net::Socket& to, std::string& bytes, Link& link) {
    const std::size_t line_end = std::min(bytes.find('\n'), bytes.size());
    if (line_end < 2) return false;
    if (!break_within_line_.exchange(false)) return false;
    const std::size_t half = line_end / 2;
    [[maybe_unused]] const ssize_t sent = ::send(to.fd(), bytes.data(), half, MSG_DONTWAIT | MSG_NOSIGNAL);
    bytes_waiting_ -= bytes.size();
    bytes.clear();
    link.broken = true;  // both sockets close when the link is dropped
    return true;
}

// Until the next chunk falls due; for ever while nothing is on its way or the
// link is cut (a wake-up ends the wait).
int DelayRelay::poll_timeout_ms(Clock::time_point now) const {
    if (cut_) return -1;
    std::optional<Clock::time_point> next;
    const auto consider = [&](const Direction& direction) {
        if (direction.chunks.empty() || direction.chunks.front().due <= now) return;
        if (!next || direction.chunks.front().due < *next) next = direction.chunks.front().due;
    };
    for (const Link& link : links_) {
        if (link.server.valid()) consider(link.up);
        consider(link.down);
    }
    if (!next) return -1;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
}

}  // namespace zlt_test
