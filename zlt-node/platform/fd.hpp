#pragma once
// Owned descriptors and what every layer does with them: close them once,
// write whole buffers, and say why a system call failed. Failures are values
// carrying the system's text.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zlt_node {

/// "<system description> (os error N)" for an errno value.
std::string os_error_text(int error_number);

/// The failure of the system call that just failed (errno), as a value.
std::unexpected<std::string> last_os_error();

/// An owned file descriptor (a file, a directory, a socket), closed when the
/// owner goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    /// Closes now and says whether that worked: on some file systems the
    /// final close is the first word of a failed write.
    std::expected<void, std::string> close();

private:
    int fd_ = -1;
};

/// Writes every byte of `bytes` to `fd`, retrying short and interrupted writes.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

/// The same on a connected socket, where a peer that went away is an error to
/// report, never a SIGPIPE.
std::expected<void, std::string> send_all(int fd, std::string_view bytes);

}  // namespace zlt_node
