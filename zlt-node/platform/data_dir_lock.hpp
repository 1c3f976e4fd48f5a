#pragma once
// One node per data directory: two nodes on one directory would overwrite
// each other's chain file.

#include <expected>
#include <string>
#include <utility>

#include "fd.hpp"

namespace zlt_node {

/// An exclusive lock on a data directory, held while the object lives. The
/// kernel releases it with the process, however the process ends, so a
/// killed node never leaves a stale lock behind.
class DataDirLock {
public:
    DataDirLock(DataDirLock&&) noexcept = default;
    DataDirLock& operator=(DataDirLock&&) = delete;

    /// Locks `data_dir` (the working directory when empty). The lock is a
    /// flock on the directory itself, so taking it writes nothing. The error
    /// is the line that says why the node cannot use the directory.
    static std::expected<DataDirLock, std::string> take(const std::string& data_dir);

private:
    explicit DataDirLock(UniqueFd directory) : directory_(std::move(directory)) {}
    UniqueFd directory_;
};

}  // namespace zlt_node
