/*
 * Picks what keeps the chain file's real directory for this process: nothing when that directory
 * does not exist, the data directory's own lock when the two share a device and inode, and a newly
 * taken lock otherwise.
 */
#include "storage/chain_file_lock.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "storage/chain_file.hpp"

namespace zlt_node {

std::expected<ChainFileDirectoryLock, DirectoryLock::Error> lock_chain_file_directory(
    const std::string& chain_path, const DirectoryLock& data_dir_lock) {
    using Kind = ChainFileDirectoryLock::Kind;
    // The link is followed first, so a chain file that is a symbolic link gets the directory of
    // the file it leads to locked; device and inode, not the path text, decide whether that is the
    // data directory.
    const std::string directory = directory_of(chain_file_target(chain_path));
    struct stat status{};
    if (::stat(directory.c_str(), &status) != 0) {
        if (errno == ENOENT) return ChainFileDirectoryLock{Kind::no_directory, std::nullopt};
        return std::unexpected(DirectoryLock::Error{DirectoryLock::Error::Kind::failed, os_error_text(errno)});
    }
    // A second lock on the data directory would clash with our own first one.
    if (FileIdentity{status.st_dev, status.st_ino} == data_dir_lock.identity()) {
        return ChainFileDirectoryLock{Kind::data_directory, std::nullopt};
    }
    auto lock = DirectoryLock::take(directory);
    if (!lock) return std::unexpected(lock.error());
    return ChainFileDirectoryLock{Kind::own_lock, std::move(*lock)};
}

}  // namespace zlt_node
