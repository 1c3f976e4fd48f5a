/*
 * Wraps POSIX sockets for the node: resolving "host:port" text, binding listeners, connecting
 * under a time-out, accepting, and reading and writing with deadlines. Deadline reads go through
 * wait_readable, which polls up to the deadline and reports a passed one as timed_out, and then
 * through receive. The same helpers serve the line splitter and reader, the connection slots that
 * bound how many connections are served and shut down the longest-waiting one at the limit, and
 * the accept loop that ties accept_connection to those slots. The slots keep one mutex-guarded map
 * shared by the accepting thread and every connection's Slot.
 */
#include "net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace zlt_node::net {
namespace {

// Queue length given to listen: how many connections the system may hold ready before accept takes
// them.
constexpr int kListenBacklog = 128;

// How long the accept loop waits after a failed accept. The usual cause is a
// process out of descriptors, which leaves the pending connection queued:
// accepting again at once would fail again at once, spinning and flooding
// standard error.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};
// Result of bind_listener and connect_to when the resolved list yields no entry to try.
constexpr std::string_view kNoAddresses = "could not resolve to any addresses";

// A failed read, told apart by whether it waited in vain.
std::unexpected<ReadError> read_error(int error_number) {
    // A read whose SO_RCVTIMEO expires fails with EAGAIN, so the socket option and wait_readable's
    // deadline both come out as timed_out.
    const auto kind = error_number == EAGAIN ? ReadError::Kind::timed_out : ReadError::Kind::failed;
    return std::unexpected(ReadError{kind, os_error_text(error_number)});
}

struct AddrInfoDeleter {
    // Lets the unique_ptr hand the whole getaddrinfo list back to freeaddrinfo on every return
    // path.
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Splits "host:port" at its last colon; "[v6]:port" loses its brackets.
std::expected<std::pair<std::string, std::string>, std::string> split_host_port(std::string_view address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid socket address");
    std::string_view host = address.substr(0, colon);
    const std::string_view port = address.substr(colon + 1);
    // Example: "[::1]:8080" gives host "::1" and port "8080"; the unbracketed "::1:8080" also
    // splits at its last colon into the same pair.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // Checking length and digits first keeps stoul from throwing or overflowing; "65536" passes
    // them and fails the range test. An empty host is not rejected here.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535) {
        return std::unexpected("invalid port value");
    }
    return std::pair{std::string(host), std::string(port)};
}

std::expected<AddrInfoList, std::string> resolve(std::string_view address, bool passive) {
    auto host_port = split_host_port(address);
    if (!host_port) return std::unexpected(host_port.error());
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV fits a port already checked to be digits and skips any service lookup;
    // AI_PASSIVE asks for addresses to bind rather than to connect to.
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* list = nullptr;
    const int status = ::getaddrinfo(host_port->first.c_str(), host_port->second.c_str(), &hints, &list);
    // EAI_SYSTEM leaves the cause in errno, so it is reported like any failed system call.
    if (status == EAI_SYSTEM) return last_os_error();
    if (status != 0) {
        return std::unexpected(fmt::format("failed to lookup address information: {}", ::gai_strerror(status)));
    }
    return AddrInfoList(list);
}

std::expected<Socket, std::string> open_socket(const addrinfo& info) {
    // SOCK_CLOEXEC keeps the descriptor from passing on to programs started with exec.
    Socket socket(::socket(info.ai_family, info.ai_socktype | SOCK_CLOEXEC, info.ai_protocol));
    if (!socket.valid()) return last_os_error();
    return socket;
}

std::expected<Socket, std::string> bind_one(const addrinfo& info) {
    auto socket = open_socket(info);
    if (!socket) return socket;
    const int on = 1;
    // Must come before bind: it lets the port be bound again while connections of an earlier
    // socket linger in TIME_WAIT. A failure at any of these steps drops the socket, closing it.
    if (::setsockopt(socket->fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return last_os_error();
    if (::bind(socket->fd(), info.ai_addr, info.ai_addrlen) != 0) return last_os_error();
    if (::listen(socket->fd(), kListenBacklog) != 0) return last_os_error();
    return socket;
}

// Connects without blocking past `timeout`: a black-holed address must not
// hold its thread for the minutes the system would wait.
std::expected<Socket, std::string> connect_one(const addrinfo& info, std::chrono::milliseconds timeout) {
    auto socket = open_socket(info);
    if (!socket) return socket;
    const int fd = socket->fd();
    const int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking only for the connect, so poll can bound the wait; the saved flags are put back
    // below, so later reads and writes block as usual.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return last_os_error();

    // An immediate success skips the wait; EINPROGRESS means the handshake goes on in the
    // background.
    if (::connect(fd, info.ai_addr, info.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return last_os_error();
        pollfd waiting{fd, POLLOUT, 0};
        int ready;
        // An interrupted poll starts again with the full timeout.
        do {
            ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return last_os_error();
        if (ready == 0) return std::unexpected(os_error_text(ETIMEDOUT));
        // Writable only says the attempt is over; SO_ERROR tells whether it failed, e.g. with
        // ECONNREFUSED.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return last_os_error();
        if (error != 0) return std::unexpected(os_error_text(error));
    }
    if (::fcntl(fd, F_SETFL, flags) != 0) return last_os_error();
    return socket;
}

std::expected<void, std::string> set_timeout(const Socket& socket, int option, std::chrono::milliseconds timeout) {
    // Example: 2500 ms becomes tv_sec 2 and tv_usec 500000. Zero sets a zero timeval, which for
    // these options means no time-out.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds);
    timeval value{};
    value.tv_sec = static_cast<time_t>(seconds.count());
    value.tv_usec = static_cast<suseconds_t>(micros.count());
    if (::setsockopt(socket.fd(), SOL_SOCKET, option, &value, sizeof value) != 0) return last_os_error();
    return {};
}

// Waits until `fd` has something to read (or its peer closed), no later than
// `deadline`. A deadline that passes fails as an expired SO_RCVTIMEO does.
// What arrived in time counts even when the reader comes to it after the
// deadline (it was busy): a passed deadline still takes what is there.
std::expected<void, ReadError> wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        // Rounding up keeps a deadline 0.3 ms away from becoming a zero-length poll that would
        // give up early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        // Clamped to 0 once the deadline has passed, and to the int range poll takes.
        const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX));
        const int ready = ::poll(&waiting, 1, wait_ms);
        if (ready > 0) return {};
        if (ready < 0 && errno != EINTR) return read_error(errno);
        // Only a zero-length poll that finds nothing ends the wait: a poll returning 0 after a
        // positive wait loops, recomputes 0 and checks once more, and EINTR recomputes what is
        // left.
        if (ready == 0 && wait_ms == 0) return read_error(EAGAIN);
    }
}

// One recv(2) into `buffer`, retried when interrupted; 0 bytes: the peer closed.
std::expected<std::size_t, ReadError> receive(int fd, std::span<char> buffer) {
    while (true) {
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
        // 0 is the peer's orderly close, passed on as a count rather than an error.
        if (received >= 0) return static_cast<std::size_t>(received);
        if (errno != EINTR) return read_error(errno);
    }
}

}  // namespace

std::expected<Socket, std::string> bind_listener(std::string_view address) {
    auto resolved = resolve(address, /*passive=*/true);
    if (!resolved) return std::unexpected(resolved.error());
    std::expected<Socket, std::string> result = std::unexpected(std::string(kNoAddresses));
    // Tries each address in the resolver's order and keeps the first that binds; when every one
    // fails, the last one's error is returned.
    for (const addrinfo* info = resolved->get(); info != nullptr; info = info->ai_next) {
        result = bind_one(*info);
        if (result) break;
    }
    return result;
}

std::expected<Socket, std::string> connect_to(std::string_view address, std::chrono::milliseconds timeout) {
    auto resolved = resolve(address, /*passive=*/false);
    if (!resolved) return std::unexpected(resolved.error());
    std::expected<Socket, std::string> result = std::unexpected(std::string(kNoAddresses));
    // The timeout bounds each address on its own, so a name with three unreachable addresses can
    // take up to three timeouts.
    for (const addrinfo* info = resolved->get(); info != nullptr; info = info->ai_next) {
        result = connect_one(*info, timeout);
        if (result) break;
    }
    return result;
}

std::expected<Socket, std::string> accept_connection(const Socket& listener) {
    while (true) {
        // accept4 sets close-on-exec in the same call; EINTR retries, any other error goes to the
        // caller's loop.
        const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Socket(fd);
        if (errno != EINTR) return last_os_error();
    }
}

std::optional<std::string> peer_address(const Socket& socket) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return fmt::format("{}:{}", text, ntohs(v4.sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return fmt::format("[{}]:{}", text, ntohs(v6.sin6_port));
    }
    return std::nullopt;
}

std::optional<unsigned> local_port(const Socket& socket) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
    // Gives the port actually bound, e.g. the one the system chose when the address named port 0.
    if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
    return std::nullopt;
}

std::expected<Socket, std::string> duplicate(const Socket& socket) {
    // The copy refers to the same open socket, so shutdown and socket options act on both; closing
    // one leaves the other open.
    Socket copy(::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return last_os_error();
    return copy;
}

std::expected<void, std::string> set_read_timeout(const Socket& socket, std::chrono::milliseconds timeout) {
    return set_timeout(socket, SO_RCVTIMEO, timeout);
}

std::expected<void, std::string> set_write_timeout(const Socket& socket, std::chrono::milliseconds timeout) {
    return set_timeout(socket, SO_SNDTIMEO, timeout);
}

std::expected<void, std::string> write_all(const Socket& socket, std::string_view bytes) {
    return send_all(socket.fd(), bytes);
}

std::expected<std::string, ReadError> read_some(const Socket& socket, std::size_t max_bytes) {
    // Sized for the largest read and shrunk to what arrived; an empty result means the peer
    // closed.
    std::string buffer(max_bytes, '\0');
    auto received = receive(socket.fd(), buffer);
    if (!received) return std::unexpected(std::move(received.error()));
    buffer.resize(*received);
    return buffer;
}

std::expected<std::string, ReadError> read_some_until(const Socket& socket, std::size_t max_bytes,
                                                      std::chrono::steady_clock::time_point deadline) {
    // Once poll reports readable, the recv in read_some returns without waiting for more.
    if (auto ready = wait_readable(socket.fd(), deadline); !ready) return std::unexpected(ready.error());
    return read_some(socket, max_bytes);
}

std::expected<std::optional<std::string>, std::string> LineSplitter::next_line() {
    // Starting at scanned_ means each call searches only bytes appended since the last call that
    // found no line feed.
    const std::size_t newline = buffer_.find('\n', scanned_);
    // One read may bring a whole over-long line with its line feed; the
    // limit holds whether or not the end of the line has arrived yet.
    const std::size_t line_end = newline == std::string::npos ? buffer_.size() : newline + 1;
    if (line_end - begin_ > max_line_bytes_) {
        return std::unexpected(fmt::format("line longer than {} bytes", max_line_bytes_));
    }
    if (newline == std::string::npos) {
        // Drop consumed bytes so the buffer holds one line at most.
        buffer_.erase(0, begin_);
        begin_ = 0;
        scanned_ = buffer_.size();
        return std::optional<std::string>{};
    }
    // Example: buffer "ab\ncd" with begin_ 0 returns "ab\n" and sets begin_ and scanned_ to 3;
    // consumed bytes are erased only when a call finds no line feed.
    std::string line = buffer_.substr(begin_, newline + 1 - begin_);
    begin_ = newline + 1;
    scanned_ = begin_;
    return line;
}

std::optional<std::string> LineSplitter::take_rest() {
    // Nothing after the last full line: the stream ended between lines.
    if (between_lines()) return std::nullopt;
    std::string rest = buffer_.substr(begin_);
    buffer_.clear();
    begin_ = scanned_ = 0;
    return rest;
}

// owned_ is declared before fd_, so fd_ reads the descriptor owned_ has just taken.
LineReader::LineReader(Socket socket, std::size_t max_line_bytes, LineTimeouts timeouts)
    : owned_(std::move(socket)), fd_(owned_.fd()), timeouts_(timeouts), splitter_(max_line_bytes) {}

// owned_ stays empty here, so the reader closes nothing and the caller's socket must outlive it.
LineReader LineReader::borrowing(const Socket& borrowed, std::size_t max_line_bytes, LineTimeouts timeouts) {
    return LineReader(borrowed.fd(), max_line_bytes, timeouts);
}

std::optional<std::chrono::steady_clock::time_point> LineReader::deadline(
    std::chrono::steady_clock::time_point call, std::optional<std::chrono::steady_clock::time_point> first_byte) const {
    std::optional<std::chrono::steady_clock::time_point> limit;
    const auto tighten = [&limit](std::chrono::steady_clock::time_point candidate) {
        if (!limit || candidate < *limit) limit = candidate;
    };
    if (!first_byte && timeouts_.idle.count() > 0) tighten(call + timeouts_.idle);
    if (timeouts_.line.count() > 0) {
        if (timeouts_.line_from_call) {
            tighten(call + timeouts_.line);
        } else if (first_byte) {
            tighten(*first_byte + timeouts_.line);
        }
    }
    return limit;
}

std::expected<std::optional<std::string>, ReadError> LineReader::read_line() {
    const auto call = std::chrono::steady_clock::now();
    // Taken once, so all waits in this call count from the same start.
    return read_line_within([this, call](Deadline first_byte) { return deadline(call, first_byte); });
}

std::expected<std::optional<std::string>, ReadError> LineReader::read_line_until(
    std::chrono::steady_clock::time_point deadline) {
    return read_line_within([deadline](Deadline) { return Deadline(deadline); });
}

std::expected<std::optional<std::string>, ReadError> LineReader::read_line_within(
    const std::function<Deadline(Deadline first_byte)>& limit_for) {
    Deadline first_byte;
    // Leftover bytes already begin this line, so the line limit counts from now and the idle limit
    // no longer applies.
    if (!splitter_.between_lines()) first_byte = std::chrono::steady_clock::now();
    char chunk[kBufferSize];
    while (true) {
        auto line = splitter_.next_line();
        if (!line) return std::unexpected(ReadError{ReadError::Kind::failed, std::move(line.error())});
        // Buffered bytes are tried before any wait, since one receive may have brought several
        // lines.
        if (line->has_value()) return std::move(*line);

        if (const auto limit = limit_for(first_byte)) {
            if (auto ready = wait_readable(fd_, *limit); !ready) return std::unexpected(ready.error());
        }
        auto received = receive(fd_, chunk);
        if (!received) return std::unexpected(std::move(received.error()));
        // take_rest's empty optional reports the end of stream; a last line without a line feed
        // comes back as a line.
        if (*received == 0) return splitter_.take_rest();
        if (!first_byte) first_byte = std::chrono::steady_clock::now();
        splitter_.append(std::string_view(chunk, *received));
    }
}

// Removing the entry frees a place for try_acquire and admit and, for an evicted entry, one of the
// kMaxClosing closing places.
ConnectionSlots::Slot::~Slot() {
    if (owner_ != nullptr) owner_->release(id_);
}

void ConnectionSlots::Slot::waiting() {
    if (owner_ != nullptr) owner_->set_waiting(id_, true);
}

void ConnectionSlots::Slot::busy() {
    if (owner_ != nullptr) owner_->set_waiting(id_, false);
}

// True once admit has marked this entry closing, after shutting its descriptor down, or once it is
// gone; a slot with no owner is never evicted.
bool ConnectionSlots::Slot::evicted() const { return owner_ != nullptr && !owner_->holds(id_); }

bool ConnectionSlots::holds(std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    const auto entry = entries_.find(id);
    return entry != entries_.end() && !entry->second.closing;
}

void ConnectionSlots::release(std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    entries_.erase(id);
    count_open();
}

// Called with mutex_ held, after each change of entries_.
void ConnectionSlots::count_open() const {
    // The tally counts every entry, closing ones included, whereas admit's open count leaves those
    // out.
    if (tally_ != nullptr) tally_->open.store(entries_.size(), std::memory_order_relaxed);
}

void ConnectionSlots::set_waiting(std::uint64_t id, bool waiting) {
    const std::lock_guard lock(mutex_);
    const auto entry = entries_.find(id);
    if (entry == entries_.end() || entry->second.closing) return;  // evicted meanwhile
    entry->second.waiting = waiting;
    // since restarts at each change, so admit compares how long each connection has been in its
    // present state, not how long since it was admitted.
    entry->second.since = std::chrono::steady_clock::now();
}

std::optional<ConnectionSlots::Slot> ConnectionSlots::try_acquire() {
    const std::lock_guard lock(mutex_);
    // Entries made here store descriptor -1, which admit never evicts, and this test counts
    // closing entries too, unlike admit.
    if (entries_.size() >= capacity_) return std::nullopt;
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, Entry{-1, false, false, std::chrono::steady_clock::now()});
    count_open();
    return Slot(this, id);
}

ConnectionSlots::Admission ConnectionSlots::admit(const Socket& connection) {
    const std::lock_guard lock(mutex_);
    Admission admission;
    std::size_t closing = 0;
    auto oldest = entries_.end();
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        if (entry->second.closing) {
            ++closing;
            continue;
        }
        // Only waiting entries with a real descriptor can be evicted; busy connections and those
        // from try_acquire are left alone.
        if (!entry->second.waiting || entry->second.fd < 0) continue;
        if (oldest == entries_.end() || entry->second.since < oldest->second.since) oldest = entry;
    }
    // Closing entries still hold a thread but no longer count toward the limit, so a newcomer can
    // take an evicted one's place at once.
    std::size_t open = entries_.size() - closing;
    if (open >= capacity_) {
        // Refused when nothing can be evicted, or when kMaxClosing evicted connections have not
        // yet given up their slots; this bounds how many threads can run beyond the capacity.
        if (oldest == entries_.end() || closing >= kMaxClosing) return admission;
        // Safe while the entry exists: its owner gives the slot up before it
        // closes the descriptor, so the number cannot name another file yet.
        ::shutdown(oldest->second.fd, SHUT_RDWR);
        // The entry stays until its Slot is destroyed; marking it closing makes holds false, so
        // Slot::evicted tells the connection's thread that it was shut down.
        oldest->second.closing = true;
        --open;
        admission.evicted = true;
        if (tally_ != nullptr) tally_->evicted.fetch_add(1, std::memory_order_relaxed);
    }
    const std::uint64_t id = next_id_++;
    // The newcomer starts as waiting, so until its work calls busy it can itself be evicted.
    // Example: capacity 4, four open, one waiting: that one is shut down, open drops to 3, and the
    // admission reports 4.
    entries_.emplace(id, Entry{connection.fd(), true, false, std::chrono::steady_clock::now()});
    count_open();
    admission.slot.emplace(Slot(this, id));
    admission.open = open + 1;
    return admission;
}

void accept_forever(const Socket& listener, std::size_t max_connections, const AcceptHandlers& handlers) {
    // The loop never ends, so the slots outlive every connection holding one.
    ConnectionSlots slots(max_connections, handlers.tally);
    // True while an episode at the limit is running; it keeps on_limit_reached to the first
    // limited connection of each episode.
    bool at_limit = false;
    while (true) {
        auto connection = accept_connection(listener);
        if (!connection) {
            handlers.on_accept_error(connection.error());
            std::this_thread::sleep_for(kAcceptErrorPause);
            continue;
        }
        auto admission = slots.admit(*connection);
        const bool limited = !admission.slot || admission.evicted;
        // Under a flood, one line per episode says all there is to say. The
        // episode ends once the server is back to three quarters of its
        // limit, so a server hovering at its limit does not report anew at
        // every connection that ends.
        if (limited && !at_limit) handlers.on_limit_reached(*connection, admission.evicted);
        if (limited) {
            at_limit = true;
        } else if (admission.open <= max_connections * 3 / 4) {
            at_limit = false;
        }
        if (!admission.slot) continue;  // the connection closes here, unanswered
        // An evicting admission still carries a slot and is served; only a refused connection is
        // dropped.
        handlers.on_connection(std::move(*connection), std::move(*admission.slot));
    }
}

}  // namespace zlt_node::net
