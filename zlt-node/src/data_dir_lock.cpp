/*
 * Takes the one-node-per-directory lock by opening the data directory and placing a non-blocking
 * exclusive flock on its descriptor. DataDirLock owns that descriptor, and the lock lasts until it
 * is closed.
 */
#include "data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "net.hpp"

namespace zlt_node {

// The moved-from object is left with -1, so its destructor closes nothing and the lock stays with
// the new owner.
DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirLock::~DataDirLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<DataDirLock, std::string> DataDirLock::take(const std::string& data_dir) {
    const std::string directory = data_dir.empty() ? "." : data_dir;
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(fmt::format("failed to lock data dir {}: {}", data_dir, net::os_error_text(errno)));
    }
    // Wrapping the descriptor before flock means each failed return below closes it.
    DataDirLock lock(fd);
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return lock;
    if (errno == EWOULDBLOCK) {
        return std::unexpected(fmt::format("data dir {} is in use by another zeltad process", data_dir));
    }
    return std::unexpected(fmt::format("failed to lock data dir {}: {}", data_dir, net::os_error_text(errno)));
}

}  // namespace zlt_node
