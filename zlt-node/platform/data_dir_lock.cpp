/*
 * Opens a data directory read-only and takes an exclusive, non-blocking flock on it. The open
 * descriptor moves into the DataDirLock, so the lock lasts as long as that object. Every failure
 * comes back as a ready console line that names the directory.
 */
#include "data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "fd.hpp"

namespace zlt_node {

std::expected<DataDirLock, std::string> DataDirLock::take(const std::string& data_dir) {
    const std::string directory = data_dir.empty() ? "." : data_dir;
    UniqueFd opened(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid()) {
        return std::unexpected(fmt::format("failed to lock data dir {}: {}", data_dir, os_error_text(errno)));
    }
    int result;
    do {
        // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting;
        // only a signal interruption is retried.
        result = ::flock(opened.fd(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return DataDirLock(std::move(opened));
    if (errno == EWOULDBLOCK) {
        return std::unexpected(fmt::format("data dir {} is in use by another zeltad process", data_dir));
    }
    return std::unexpected(fmt::format("failed to lock data dir {}: {}", data_dir, os_error_text(errno)));
}

}  // namespace zlt_node
