#pragma once
// One node per data directory: two nodes on one directory would overwrite
// each other's chain file.

#include <expected>
#include <string>

namespace zlt_node {

/// An exclusive lock on a data directory, held while the object lives. The
/// kernel releases it with the process, however the process ends, so a
/// killed node never leaves a stale lock behind.
class DataDirLock {
public:
    DataDirLock(DataDirLock&& other) noexcept;
    DataDirLock& operator=(DataDirLock&&) = delete;
    DataDirLock(const DataDirLock&) = delete;
    ~DataDirLock();

    /// Locks `data_dir` (the working directory when empty). The lock is a
    /// flock on the directory itself, so taking it writes nothing. The error
    /// is the line that says why the node cannot use the directory.
    static std::expected<DataDirLock, std::string> take(const std::string& data_dir);

private:
    explicit DataDirLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace zlt_node
