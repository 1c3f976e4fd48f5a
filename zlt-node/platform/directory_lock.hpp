#pragma once
// One node per directory: an exclusive lock on a directory (the data
// directory, and the one that really holds the chain file), held while the
// lock object lives.

#include <expected>
#include <string>
#include <utility>

#include "platform/fd.hpp"
#include "platform/files.hpp"

namespace zlt_node {

/// An exclusive flock on a directory. Taking it writes nothing, and the
/// kernel releases it with the process, however the process ends, so a killed
/// node never leaves a stale lock behind.
class DirectoryLock {
public:
    struct Error {
        enum class Kind { in_use, failed };
        Kind kind;
        std::string text;  // the system's reason when it failed

        bool in_use() const { return kind == Kind::in_use; }
    };

    DirectoryLock(DirectoryLock&&) noexcept = default;
    DirectoryLock& operator=(DirectoryLock&&) = delete;

    /// Locks `directory` (the working directory when empty), or says that
    /// another process holds it or why it could not be locked.
    static std::expected<DirectoryLock, Error> take(const std::string& directory);

    /// The directory locked, whatever path reached it.
    const FileIdentity& identity() const { return identity_; }

private:
    DirectoryLock(UniqueFd directory, FileIdentity identity) : directory_(std::move(directory)), identity_(identity) {}

    UniqueFd directory_;
    FileIdentity identity_;
};

}  // namespace zlt_node
