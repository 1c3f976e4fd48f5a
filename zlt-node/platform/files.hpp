#pragma once
// Files as the node's storage needs them: whole reads (or a mapping of a big
// file), writes at an offset, what a descriptor or path refers to, renames
// that never replace, files removed unless kept, directory listings and the
// directory syncs that make names durable. Failures are
// values carrying the system's text.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.hpp"

namespace zlt_node {

/// Which file a descriptor or path refers to, whatever name reached it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const FileIdentity&) const = default;
};

/// What fstat says of an open file that the storage cares about.
struct FileFacts {
    FileIdentity identity;
    std::uint64_t size = 0;
    nlink_t links = 0;
    bool regular = false;
};

/// The facts in what stat or fstat gave.
FileFacts facts_from(const struct stat& status);
std::expected<FileFacts, std::string> facts_of(const UniqueFd& file);

/// The whole content of an open file, read with read(2) to its end.
std::expected<std::string, std::string> read_file_to_end(const UniqueFd& file);

/// The whole content of the file at `path`.
std::expected<std::string, std::string> read_whole_file(const std::string& path);

/// The first `size` bytes of an open regular file, mapped read-only: a big
/// file is read straight from the page cache, with no copy in the process's
/// own memory. The file must not shrink while it is mapped.
class MappedFile {
public:
    static std::expected<MappedFile, std::string> map(const UniqueFd& file, std::uint64_t size);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::string_view bytes() const { return {static_cast<const char*>(address_), size_}; }

private:
    MappedFile(void* address, std::size_t size) : address_(address), size_(size) {}

    void* address_;
    std::size_t size_;
};

/// Writes every byte of `bytes` at `offset`, retrying short and interrupted writes.
std::expected<void, std::string> write_all_at(int fd, std::string_view bytes, std::uint64_t offset);

/// Reads exactly `size` bytes at `offset`; fewer (the file ended) is an error.
std::expected<std::string, std::string> read_exactly_at(int fd, std::uint64_t size, std::uint64_t offset);

/// True when `path` leads (through any links) to a regular file.
bool is_regular_file(const std::string& path);

/// The path that a symbolic link at `path` leads to, resolved in full;
/// `path` itself when it is no link, or one that leads nowhere.
std::string link_target(const std::string& path);

/// The names in `directory`, without "." and "..".
std::expected<std::vector<std::string>, std::string> names_in_directory(const std::string& directory);

/// A file removed again when its owner goes away, unless released: a write
/// that fails half-way leaves no file behind.
class RemoveUnlessReleased {
public:
    explicit RemoveUnlessReleased(std::string path) : path_(std::move(path)) {}
    RemoveUnlessReleased(const RemoveUnlessReleased&) = delete;
    RemoveUnlessReleased& operator=(const RemoveUnlessReleased&) = delete;
    ~RemoveUnlessReleased();

    /// The file stays.
    void release() { released_ = true; }

private:
    std::string path_;
    bool released_ = false;
};

/// Makes the directory's entries (a rename, a new or removed name) durable.
std::expected<void, std::string> sync_directory(const std::string& directory);

/// Renames `path` to `aside`, or to `aside` with "-1", "-2", ... appended when
/// that name is taken, never replacing an existing file. Gives the name used.
std::expected<std::string, std::string> rename_without_replacing(const std::string& path, const std::string& aside);

/// Gives `path` the second name `aside`, or `aside` with "-1", "-2", ...
/// appended when that name is taken, never replacing an existing file: the
/// file keeps its first name too. Gives the name used.
std::expected<std::string, std::string> link_without_replacing(const std::string& path, const std::string& aside);

/// The directory part of `path` ("." for a bare name, "/" for the root).
std::string directory_of(const std::string& path);

/// The last component of `path`.
std::string file_name_of(const std::string& path);

/// `name` inside `directory`.
std::string path_in(const std::string& directory, std::string_view name);

}  // namespace zlt_node
