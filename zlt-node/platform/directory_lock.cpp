/*
 * Opens a directory, reads its device and inode through facts_of, then takes an exclusive
 * non-blocking flock on the same descriptor. The descriptor and identity move into the
 * DirectoryLock. A failure is in_use when another holder has the lock, otherwise failed with the
 * system's text.
 */
#include "platform/directory_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <utility>

namespace zlt_node {

std::expected<DirectoryLock, DirectoryLock::Error> DirectoryLock::take(const std::string& directory) {
    // The lambda reads errno only when called, so it must run straight after the call that failed.
    const auto failed = [] { return std::unexpected(Error{Error::Kind::failed, os_error_text(errno)}); };
    UniqueFd opened(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid()) return failed();
    const auto facts = facts_of(opened);
    if (!facts) return std::unexpected(Error{Error::Kind::failed, facts.error()});
    int result;
    do {
        result = ::flock(opened.fd(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return DirectoryLock(std::move(opened), facts->identity);
    if (errno == EWOULDBLOCK) return std::unexpected(Error{Error::Kind::in_use, {}});
    return failed();
}

}  // namespace zlt_node
