/*
 * Wraps POSIX file calls for the storage layer, each reporting failure as a value carrying the
 * system's text, built by last_os_error or os_error_text. Read and write loops retry after EINTR
 * and continue after partial transfers until the whole range is done. MappedFile and
 * RemoveUnlessReleased tie a mapping or a file name to an object's lifetime and release it in the
 * destructor. The rename and link helpers look for a free name by appending numeric suffixes. The
 * path helpers split and join paths as plain strings and never touch the file system.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace zlt_node {
namespace {

// One read(2) fills at most this much, into a buffer on the stack.
constexpr std::size_t kReadChunk = 64 * 1024;
// Suffix 0 stands for the bare name, so up to 1001 names are tried before giving up.
constexpr int kMaxAsideSuffix = 1000;

}  // namespace

FileFacts facts_from(const struct stat& status) {
    return FileFacts{.identity = {status.st_dev, status.st_ino},
                     .size = static_cast<std::uint64_t>(status.st_size),
                     .links = status.st_nlink,
                     .regular = S_ISREG(status.st_mode)};
}

// fstat on the descriptor describes the file that was opened, even if its name has since moved.
std::expected<FileFacts, std::string> facts_of(const UniqueFd& file) {
    struct stat status{};
    if (::fstat(file.fd(), &status) != 0) return last_os_error();
    return facts_from(status);
}

std::expected<std::string, std::string> read_file_to_end(const UniqueFd& file) {
    std::string content;
    struct stat status{};
    // The size only sizes the reserve: a failed fstat, or a file that changes size, is still read
    // correctly, because the loop stops only at a zero-byte read.
    if (::fstat(file.fd(), &status) == 0 && status.st_size > 0) {
        content.reserve(static_cast<std::size_t>(status.st_size));
    }
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t got = ::read(file.fd(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (got == 0) return content;
        content.append(chunk, static_cast<std::size_t>(got));
    }
}

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return last_os_error();
    return read_file_to_end(file);
}

std::expected<MappedFile, std::string> MappedFile::map(const UniqueFd& file, std::uint64_t size) {
    // mmap rejects a zero length, so an empty file gets a null mapping whose bytes() is empty and
    // whose destructor unmaps nothing.
    if (size == 0) return MappedFile(nullptr, 0);
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd(), 0);
    if (address == MAP_FAILED) return last_os_error();
    // Read once, front to back: the kernel may read ahead and drop what was read.
    (void)::madvise(address, size, MADV_SEQUENTIAL);
    return MappedFile(address, static_cast<std::size_t>(size));
}

// The source is left with a null address, so its destructor unmaps nothing.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
    if (address_ != nullptr) ::munmap(address_, size_);
}

// pwrite takes an explicit offset, so the descriptor's file position is neither used nor moved.
std::expected<void, std::string> write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
    return {};
}

std::expected<std::string, std::string> read_exactly_at(int fd, std::uint64_t size, std::uint64_t offset) {
    // The buffer is sized up front and filled in place; each pread asks only for what is still
    // missing, at the offset just past what arrived.
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t got_so_far = 0;
    while (got_so_far < bytes.size()) {
        const ssize_t got =
            ::pread(fd, bytes.data() + got_so_far, bytes.size() - got_so_far, static_cast<off_t>(offset + got_so_far));
        if (got < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        // For example, 10 bytes asked at offset 95 of a 100-byte file get 5, then 0, and fail.
        if (got == 0) return std::unexpected("the file ended early");
        got_so_far += static_cast<std::size_t>(got);
    }
    return bytes;
}

bool is_regular_file(const std::string& path) {
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string link_target(const std::string& path) {
    struct stat status{};
    // lstat sees the link itself; anything that is not a link comes back unchanged, with no
    // resolving.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    // realpath with a null buffer allocates the result with malloc, hence std::free; when it
    // fails, as for a dangling link, path is the answer.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : path;
}

std::expected<std::vector<std::string>, std::string> names_in_directory(const std::string& directory) {
    struct CloseDirectory {
        void operator()(DIR* listing) const { ::closedir(listing); }
    };
    std::unique_ptr<DIR, CloseDirectory> listing(::opendir(directory.c_str()));
    if (!listing) return last_os_error();
    std::vector<std::string> names;
    // Names come in the order readdir gives them, unsorted; the unique_ptr closes the listing on
    // every return.
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

RemoveUnlessReleased::~RemoveUnlessReleased() {
    // Unlinks the name path_, whatever file that name refers to by then.
    if (!released_) ::unlink(path_.c_str());
}

std::expected<void, std::string> sync_directory(const std::string& directory) {
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return last_os_error();
    // Some file systems cannot sync a directory at all (EINVAL); the change
    // has happened and nothing more can be done there.
    if (::fsync(dir.fd()) != 0 && errno != EINVAL) return last_os_error();
    return {};
}

std::expected<std::string, std::string> rename_without_replacing(const std::string& path, const std::string& aside) {
    for (int suffix = 0; suffix <= kMaxAsideSuffix; ++suffix) {
        const std::string candidate = suffix == 0 ? aside : fmt::format("{}-{}", aside, suffix);
        // With RENAME_NOREPLACE the kernel fails with EEXIST instead of replacing, so the check
        // and the rename are one step.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            return candidate;
        }
        if (errno == EEXIST) continue;
        // EINVAL or ENOSYS means the flag is not supported there; any other error ends the search.
        if (errno != EINVAL && errno != ENOSYS) return last_os_error();
        // A file system without the no-replace flag: look first, then rename.
        struct stat status{};
        // lstat also sees a dangling link, so that name counts as taken as well.
        if (::lstat(candidate.c_str(), &status) == 0) continue;
        if (::rename(path.c_str(), candidate.c_str()) == 0) return candidate;
        return last_os_error();
    }
    return std::unexpected(os_error_text(EEXIST));
}

std::expected<std::string, std::string> link_without_replacing(const std::string& path, const std::string& aside) {
    for (int suffix = 0; suffix <= kMaxAsideSuffix; ++suffix) {
        const std::string candidate = suffix == 0 ? aside : fmt::format("{}-{}", aside, suffix);
        // link(2) fails with EEXIST rather than replace a name, so no separate check is needed.
        if (::link(path.c_str(), candidate.c_str()) == 0) return candidate;
        if (errno != EEXIST) return last_os_error();
    }
    return std::unexpected(os_error_text(EEXIST));
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/a" -> "/", "a/b" -> "a", "a/" -> "a".
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string file_name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // Everything after the last slash, so "a/" gives an empty name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string path_in(const std::string& directory, std::string_view name) {
    // ("", "x") -> "x", ("/", "x") -> "/x", ("d", "x") -> "d/x".
    if (directory.empty() || directory.ends_with('/')) return fmt::format("{}{}", directory, name);
    return fmt::format("{}/{}", directory, name);
}

}  // namespace zlt_node
