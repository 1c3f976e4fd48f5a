#include "platform/fd.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zlt_node {
namespace {

// The one loop behind every whole write: `write_once` is a single write(2)
// or send(2) of at most the bytes it is given.
template <typename WriteOnce>
std::expected<void, std::string> write_fully(std::string_view bytes, WriteOnce write_once) {
    while (!bytes.empty()) {
        const ssize_t written = write_once(bytes);
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

std::string os_error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be `buffer`.
    const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, error_number);
}

std::unexpected<std::string> last_os_error() { return std::unexpected(os_error_text(errno)); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> UniqueFd::close() {
    // Never retried on EINTR: Linux has released the number either way, and
    // a second close could close a descriptor another thread just opened.
    if (::close(std::exchange(fd_, -1)) != 0) return last_os_error();
    return {};
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    return write_fully(bytes, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

std::expected<void, std::string> send_all(int fd, std::string_view bytes) {
    return write_fully(bytes,
                       [fd](std::string_view rest) { return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL); });
}

}  // namespace zlt_node
