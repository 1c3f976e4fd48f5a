#include "chain_file_lock.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "chain_file.hpp"

namespace zlt_node {

std::expected<std::optional<DirectoryLock>, DirectoryLock::Error> lock_chain_file_directory(
    const std::string& chain_path, const DirectoryLock& data_dir_lock) {
    const std::string directory = directory_of(chain_file_target(chain_path));
    struct stat status{};
    if (::stat(directory.c_str(), &status) != 0) {
        // Nothing there to save into: every save fails, and none can clash.
        if (errno == ENOENT) return std::optional<DirectoryLock>();
        return std::unexpected(DirectoryLock::Error{DirectoryLock::Error::Kind::failed, os_error_text(errno)});
    }
    // A second lock on the data directory would clash with our own first one.
    if (FileIdentity{status.st_dev, status.st_ino} == data_dir_lock.identity()) return std::optional<DirectoryLock>();
    auto lock = DirectoryLock::take(directory);
    if (!lock) return std::unexpected(lock.error());
    return std::optional<DirectoryLock>(std::move(*lock));
}

}  // namespace zlt_node
