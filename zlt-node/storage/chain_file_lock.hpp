#pragma once
// One node per chain file, however it is reached. The data directory's lock
// keeps a second node out of the directory, but a chain file that is a
// symbolic link makes the node write a file elsewhere, which another node may
// reach through its own directory. So the directory that really holds the
// chain file is locked as well when it is not the data directory. (A
// directory lock, not a lock on the file itself: every whole-file save puts
// a new file in place, and the directory is there before the first save.)

#include <expected>
#include <optional>
#include <string>

#include "platform/directory_lock.hpp"
#include "platform/files.hpp"

namespace zlt_node {

/// What keeps the directory of the chain file for this process.
struct ChainFileDirectoryLock {
    enum class Kind {
        own_lock,        // `lock` holds the directory
        data_directory,  // it is the data directory, whose lock holds it already
        no_directory,    // there is no such directory: every save fails, and none can clash
    };
    Kind kind;
    /// With Kind::own_lock only.
    std::optional<DirectoryLock> lock;
};

/// Locks the directory that really holds the chain file at `chain_path`,
/// unless it is the directory `data_dir_lock` holds already.
std::expected<ChainFileDirectoryLock, DirectoryLock::Error> lock_chain_file_directory(
    const std::string& chain_path, const DirectoryLock& data_dir_lock);

}  // namespace zlt_node
