/*
 * Wraps POSIX sockets for the node's TCP layers. Addresses in "host:port" form are split and
 * resolved with getaddrinfo, and binding or connecting tries each resolved address in order until
 * one succeeds. Socket owns a descriptor and closes it. LineReader pulls newline-ended lines from
 * a socket through a bounded buffer. ConnectionSlots counts live connections with an atomic, so
 * accept_forever can refuse connections past its limit. Failures come back as strings built from
 * errno, and EINTR is retried around reads, writes, accepts and waits.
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

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace zlt_node::net {
namespace {

constexpr int kListenBacklog = 128;

// How long the accept loop waits after a failed accept. The usual cause is a
// process out of descriptors, which leaves the pending connection queued:
// accepting again at once would fail again at once, spinning and flooding
// standard error.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};
// Returned only when getaddrinfo yields an empty list; otherwise each attempt replaces it with
// that attempt's own error.
constexpr std::string_view kNoAddresses = "could not resolve to any addresses";

// Must be called straight after the failing call, before anything else can change errno.
std::unexpected<std::string> last_os_error() { return std::unexpected(os_error_text(errno)); }

// Frees the whole getaddrinfo chain, so the list lives exactly as long as the AddrInfoList holding
// its head.
struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Splits "host:port" at its last colon; "[v6]:port" loses its brackets.
std::expected<std::pair<std::string, std::string>, std::string> split_host_port(std::string_view address) {
    // The last colon is used because IPv6 hosts contain colons: "[::1]:8080" splits into "[::1]"
    // and "8080", then loses the brackets, while an unbracketed "::1" splits into ":" and "1".
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid socket address");
    std::string_view host = address.substr(0, colon);
    const std::string_view port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // Digits only and at most five of them keep stoul from throwing or overflowing; the range
    // check then rejects 65536 to 99999. "0" passes.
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
    // AI_NUMERICSERV skips service-name lookup because the port is already checked to be numeric;
    // AI_PASSIVE marks the results as meant for bind.
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* list = nullptr;
    const int status = ::getaddrinfo(host_port->first.c_str(), host_port->second.c_str(), &hints, &list);
    // EAI_SYSTEM means the detail is in errno rather than in gai_strerror's text.
    if (status == EAI_SYSTEM) return last_os_error();
    if (status != 0) {
        return std::unexpected(fmt::format("failed to lookup address information: {}", ::gai_strerror(status)));
    }
    return AddrInfoList(list);
}

std::expected<Socket, std::string> open_socket(const addrinfo& info) {
    // SOCK_CLOEXEC set at creation keeps the descriptor out of any program the process later
    // executes, with no gap between socket and fcntl.
    Socket socket(::socket(info.ai_family, info.ai_socktype | SOCK_CLOEXEC, info.ai_protocol));
    if (!socket.valid()) return last_os_error();
    return socket;
}

std::expected<Socket, std::string> bind_one(const addrinfo& info) {
    // Any early return below destroys the Socket held in the expected, closing the descriptor.
    auto socket = open_socket(info);
    if (!socket) return socket;
    const int on = 1;
    // SO_REUSEADDR lets a restarted node bind its port while earlier connections still linger in
    // TIME_WAIT.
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
    // Non-blocking only for the connect, so that poll can bound the wait; the saved flags are put
    // back after success, so later reads and writes block again.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return last_os_error();

    if (::connect(fd, info.ai_addr, info.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return last_os_error();
        // EINPROGRESS means the handshake goes on in the background; the socket turns writable
        // when it ends, whether it succeeded or not.
        pollfd waiting{fd, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return last_os_error();
        // No answer within the timeout is reported with the system's ETIMEDOUT text, so it reads
        // like any other connect error.
        if (ready == 0) return std::unexpected(os_error_text(ETIMEDOUT));
        int error = 0;
        socklen_t length = sizeof error;
        // Writability alone is not success: SO_ERROR holds the connect's real outcome, such as a
        // refused connection.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return last_os_error();
        if (error != 0) return std::unexpected(os_error_text(error));
    }
    if (::fcntl(fd, F_SETFL, flags) != 0) return last_os_error();
    return socket;
}

std::expected<void, std::string> set_timeout(const Socket& socket, int option, std::chrono::milliseconds timeout) {
    // timeval needs whole seconds plus leftover microseconds: 2500 ms becomes tv_sec 2 and tv_usec
    // 500000. A zero duration sets both to 0, which the system treats as no time-out.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds);
    timeval value{};
    value.tv_sec = static_cast<time_t>(seconds.count());
    value.tv_usec = static_cast<suseconds_t>(micros.count());
    if (::setsockopt(socket.fd(), SOL_SOCKET, option, &value, sizeof value) != 0) return last_os_error();
    return {};
}

}  // namespace

std::string os_error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be `buffer`.
    const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, error_number);
}

// A self-move is ignored, since closing first would close the very descriptor being kept.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<Socket, std::string> bind_listener(std::string_view address) {
    auto resolved = resolve(address, /*passive=*/true);
    if (!resolved) return std::unexpected(resolved.error());
    // Starting from the empty-list error means a list with no entries still fails, while otherwise
    // the last attempt's error is the one returned.
    std::expected<Socket, std::string> result = std::unexpected(std::string(kNoAddresses));
    for (const addrinfo* info = resolved->get(); info != nullptr; info = info->ai_next) {
        result = bind_one(*info);
        if (result) break;
    }
    return result;
}

std::expected<Socket, std::string> connect_to(std::string_view address, std::chrono::milliseconds timeout) {
    auto resolved = resolve(address, /*passive=*/false);
    if (!resolved) return std::unexpected(resolved.error());
    // Each address gets its own full timeout, so a name resolving to three unreachable addresses
    // can take three timeouts before failing.
    std::expected<Socket, std::string> result = std::unexpected(std::string(kNoAddresses));
    for (const addrinfo* info = resolved->get(); info != nullptr; info = info->ai_next) {
        result = connect_one(*info, timeout);
        if (result) break;
    }
    return result;
}

std::expected<Socket, std::string> accept_connection(const Socket& listener) {
    while (true) {
        // The peer address is not collected here; peer_address asks the socket later when needed.
        const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Socket(fd);
        // Only EINTR is retried; any other failure, such as running out of descriptors, goes back
        // to the caller.
        if (errno != EINTR) return last_os_error();
    }
}

std::optional<std::string> peer_address(const Socket& socket) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    // Any getpeername failure gives nothing rather than an error, so callers fall back to their
    // own wording.
    if (::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
    // INET6_ADDRSTRLEN is large enough for the text form of either family.
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return fmt::format("{}:{}", text, ntohs(v4.sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        // Brackets keep the port apart from the address's own colons, the same form
        // split_host_port accepts.
        return fmt::format("[{}]:{}", text, ntohs(v6.sin6_port));
    }
    return std::nullopt;
}

std::optional<unsigned> local_port(const Socket& socket) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
    // Ports are stored in network byte order, so ntohs turns them into the number people read.
    if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
    return std::nullopt;
}

std::expected<Socket, std::string> duplicate(const Socket& socket) {
    // F_DUPFD_CLOEXEC gives the copy its own descriptor number with close-on-exec set; both refer
    // to one connection, so closing one leaves the other usable.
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
    // send may take fewer bytes than offered; the loop drops what went out and sends the rest
    // until nothing is left.
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that went away is an error to report, not a signal.
        const ssize_t sent = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

std::expected<std::string, std::string> read_some(const Socket& socket, std::size_t max_bytes) {
    // The buffer is sized first and then cut to what arrived. A max_bytes of 0 always yields an
    // empty result, the same as a closed peer.
    std::string buffer(max_bytes, '\0');
    while (true) {
        const ssize_t received = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
        if (received >= 0) {
            buffer.resize(static_cast<std::size_t>(received));
            return buffer;
        }
        if (errno != EINTR) return last_os_error();
    }
}

LineReader::LineReader(Socket socket, std::size_t max_line_bytes)
    : socket_(std::move(socket)), max_line_bytes_(max_line_bytes) {
    // Only a reservation: the buffer may grow past this to one partial line plus one more read.
    buffer_.reserve(kBufferSize);
}

std::expected<std::optional<std::string>, std::string> LineReader::read_line() {
    // begin_ marks where the next line starts, and scanning resumes at `scanned` so bytes already
    // searched are not searched again. With "abc\ndef" buffered, the first call returns "abc\n"
    // and sets begin_ to 4; the next finds no line feed, erases "abc\n", scans from 3 and reads
    // more.
    std::size_t scanned = begin_;
    while (true) {
        const std::size_t newline = buffer_.find('\n', scanned);
        // One read may bring a whole over-long line with its line feed; the
        // limit holds whether or not the end of the line has arrived yet.
        const std::size_t line_end = newline == std::string::npos ? buffer_.size() : newline + 1;
        // The limit counts the line feed: with a limit of 4, "abc\n" passes and "abcd\n" fails,
        // even when it arrived whole in one read.
        if (line_end - begin_ > max_line_bytes_) {
            return std::unexpected(fmt::format("line longer than {} bytes", max_line_bytes_));
        }
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(begin_, newline + 1 - begin_);
            begin_ = newline + 1;
            return line;
        }
        // Drop consumed bytes before reading more so the buffer holds one line at most.
        buffer_.erase(0, begin_);
        begin_ = 0;
        scanned = buffer_.size();

        const std::size_t old_size = buffer_.size();
        // Grows by a full buffer and then shrinks to what recv returned, so new bytes land
        // directly after the partial line.
        buffer_.resize(old_size + kBufferSize);
        ssize_t received;
        do {
            received = ::recv(socket_.fd(), buffer_.data() + old_size, kBufferSize, 0);
        } while (received < 0 && errno == EINTR);
        if (received < 0) {
            const int error = errno;
            // Restoring the size keeps the partial line already buffered; the caller gets only the
            // error.
            buffer_.resize(old_size);
            return std::unexpected(os_error_text(error));
        }
        buffer_.resize(old_size + static_cast<std::size_t>(received));
        // At end of stream, a partial line without a line feed is returned as the last line; the
        // following call finds an empty buffer, reads end of stream again and returns nothing.
        if (received == 0) {
            if (buffer_.empty()) return std::optional<std::string>{};
            std::string line = std::move(buffer_);
            buffer_.clear();
            return line;
        }
    }
}

ConnectionSlots::Slot::~Slot() {
    // A moved-from Slot has no owner, so each acquired place is given back exactly once, by its
    // last holder.
    if (owner_ != nullptr) owner_->in_use_.fetch_sub(1, std::memory_order_acq_rel);
}

std::optional<ConnectionSlots::Slot> ConnectionSlots::try_acquire() {
    // The count rises only if it was still below capacity at the moment of the swap, so two
    // threads cannot both take the last place; a failed compare_exchange_weak reloads `current`
    // and the check repeats. With capacity 0, every call returns nothing.
    std::size_t current = in_use_.load(std::memory_order_acquire);
    do {
        if (current >= capacity_) return std::nullopt;
    } while (!in_use_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
    return Slot(this);
}

std::expected<void, std::string> spawn_detached(std::function<void()> work) {
    try {
        // std::thread throws std::system_error when the system cannot create a thread; that
        // becomes a value here, and `work` is then dropped without running.
        std::thread(std::move(work)).detach();
        return {};
    } catch (const std::system_error& error) {
        return std::unexpected(fmt::format("failed to spawn thread: {}", error.what()));
    }
}

void accept_forever(const Socket& listener, std::size_t max_connections, const AcceptHandlers& handlers) {
    // The loop never ends, so the slots outlive every connection holding one.
    ConnectionSlots slots(max_connections);
    while (true) {
        auto connection = accept_connection(listener);
        if (!connection) {
            handlers.on_accept_error(connection.error());
            std::this_thread::sleep_for(kAcceptErrorPause);
            continue;
        }
        // The slot is checked only after accepting, so a refused connection is taken off the
        // backlog and closed rather than left queued.
        auto slot = slots.try_acquire();
        if (!slot) {
            handlers.on_refused(*connection);
            continue;  // the connection closes here, unanswered
        }
        // Both move into the handler, which decides how long the slot lives; the count drops only
        // when the Slot holding it is destroyed.
        handlers.on_connection(std::move(*connection), std::move(*slot));
    }
}

}  // namespace zlt_node::net
