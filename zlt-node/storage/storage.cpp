#include "storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "fd.hpp"
#include "zlt_core/json.hpp"

namespace zlt_node {
namespace {

using zlt_core::Chain;

constexpr std::string_view kChainFileName = "chain.json";
constexpr mode_t kNewFileMode = 0666;  // less the file-creation mask, applied by open()
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kMaxAsideSuffix = 1000;

// A file that is removed again unless release() is called: a failed save
// leaves no temporary file behind.
class RemoveUnlessReleased {
public:
    explicit RemoveUnlessReleased(std::string path) : path_(std::move(path)) {}
    RemoveUnlessReleased(const RemoveUnlessReleased&) = delete;
    RemoveUnlessReleased& operator=(const RemoveUnlessReleased&) = delete;
    ~RemoveUnlessReleased() {
        if (!released_) ::unlink(path_.c_str());
    }

    void release() { released_ = true; }

private:
    std::string path_;
    bool released_ = false;
};

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return last_os_error();
    std::string content;
    struct stat status{};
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

// The file a save replaces. A chain file that is a symbolic link keeps being
// one: the save replaces the file it points to, not the link.
std::string replacement_target(const std::string& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : path;
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

constexpr std::string_view kTemporaryMarker = ".tmp-";

// Unique among the saves of this process and of other processes (the pid),
// so a stale leftover of a crashed run is never mistaken for our own file.
std::string temporary_name(const std::string& target) {
    static std::atomic<unsigned long> counter{0};
    return fmt::format("{}{}{}-{}", target, kTemporaryMarker, ::getpid(), ++counter);
}

// True for a name that temporary_name gives for the file named `target_name`:
// the name, the marker, digits, a dash and digits.
bool is_temporary_name_of(std::string_view name, std::string_view target_name) {
    if (!name.starts_with(target_name)) return false;
    name.remove_prefix(target_name.size());
    if (!name.starts_with(kTemporaryMarker)) return false;
    name.remove_prefix(kTemporaryMarker.size());
    const std::size_t dash = name.find('-');
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return dash != std::string_view::npos && digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

std::string file_name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes what saves interrupted by a crash (or a kill) left behind: they are
// never renamed over the chain file, and no one else would ever remove them.
// Gives how many were removed.
std::size_t remove_stale_temporaries(const std::string& path) {
    const std::string target = replacement_target(path);
    const std::string directory = directory_of(target);
    const std::string target_name = file_name_of(target);
    struct CloseDirectory {
        void operator()(DIR* listing) const { ::closedir(listing); }
    };
    std::unique_ptr<DIR, CloseDirectory> listing(::opendir(directory.c_str()));
    if (!listing) return 0;
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        if (!is_temporary_name_of(entry->d_name, target_name)) continue;
        const std::string stale = directory == "/" ? "/" + std::string(entry->d_name)
                                                   : fmt::format("{}/{}", directory, entry->d_name);
        if (::unlink(stale.c_str()) == 0) ++removed;
    }
    return removed;
}

// The rename is only durable once the directory entry itself is on the device.
std::expected<void, std::string> sync_directory(const std::string& directory) {
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return last_os_error();
    // Some file systems cannot sync a directory at all (EINVAL); the rename
    // has happened and nothing more can be done there.
    if (::fsync(dir.fd()) != 0 && errno != EINVAL) return last_os_error();
    return {};
}

// Renames `path` to `aside`, or to `aside` with "-1", "-2", ... appended when
// that name is taken, never replacing an earlier file. Gives the name used.
std::expected<std::string, std::string> rename_without_replacing(const std::string& path, const std::string& aside) {
    for (int suffix = 0; suffix <= kMaxAsideSuffix; ++suffix) {
        const std::string candidate = suffix == 0 ? aside : fmt::format("{}-{}", aside, suffix);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            return candidate;
        }
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return last_os_error();
        // A file system without the no-replace flag: look first, then rename.
        struct stat status{};
        if (::lstat(candidate.c_str(), &status) == 0) continue;
        if (::rename(path.c_str(), candidate.c_str()) == 0) return candidate;
        return last_os_error();
    }
    return std::unexpected(os_error_text(EEXIST));
}

bool is_regular_file(const std::string& path) {
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

std::string chain_file_path(std::string_view data_dir) {
    if (data_dir.empty() || data_dir.ends_with('/')) return fmt::format("{}{}", data_dir, kChainFileName);
    return fmt::format("{}/{}", data_dir, kChainFileName);
}

std::expected<Chain, std::string> load_chain(const std::string& path) {
    // Whatever keeps us from seeing the file (none there, a dangling link, a
    // directory on the way that may not be searched) means a first start.
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0) return Chain::new_chain();

    auto text = read_whole_file(path);
    if (!text) return std::unexpected(text.error());
    auto chain = zlt_core::from_json<Chain>(*text);
    if (!chain) return std::unexpected(chain.error());
    // Everything else in the node relies on a chain having a tip.
    if (chain->blocks.empty()) return std::unexpected("chain file holds no block");
    return chain;
}

std::expected<void, std::string> save_chain(const std::string& path, const Chain& chain) {
    const std::string text = zlt_core::to_json_pretty(chain);
    const std::string_view pieces[] = {text};
    return save_chain_text(path, pieces);
}

std::expected<void, std::string> save_chain_text(const std::string& path, std::span<const std::string_view> pieces) {
    const std::string target = replacement_target(path);
    const std::string temporary = temporary_name(target);

    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
    if (!file.valid()) return last_os_error();
    RemoveUnlessReleased cleanup(temporary);

    // An existing chain file keeps its permissions; a new one gets the
    // creation mode above.
    struct stat old_status{};
    if (::stat(target.c_str(), &old_status) == 0 && S_ISREG(old_status.st_mode)) {
        if (::fchmod(file.fd(), old_status.st_mode & 07777) != 0) return last_os_error();
    }
    for (const std::string_view piece : pieces) {
        if (auto written = write_all(file.fd(), piece); !written) return written;
    }
    if (::fsync(file.fd()) != 0) return last_os_error();
    if (auto closed = file.close(); !closed) return closed;
    if (::rename(temporary.c_str(), target.c_str()) != 0) return last_os_error();
    cleanup.release();
    return sync_directory(directory_of(target));
}

StartupChain load_chain_for_startup(const std::string& path, std::uint64_t now_unix_seconds) {
    std::optional<std::string> cleanup;
    if (const std::size_t removed = remove_stale_temporaries(path); removed > 0) {
        cleanup = fmt::format("Removed {} temporary file{} left by interrupted saves of {}", removed,
                              removed == 1 ? "" : "s", path);
    }
    auto loaded = load_chain(path);
    if (loaded) return {std::move(*loaded), std::nullopt, std::move(cleanup)};

    const std::string& reason = loaded.error();
    std::string problem;
    if (!is_regular_file(path)) {
        problem = fmt::format("Chain file {} cannot be used ({}); left in place, starting a new chain", path, reason);
    } else if (auto aside = rename_without_replacing(path, fmt::format("{}.corrupt-{}", path, now_unix_seconds))) {
        problem = fmt::format("Chain file {} cannot be used ({}); moved it to {} and starting a new chain", path,
                              reason, *aside);
    } else {
        // Starting a new chain here would make its first save replace the
        // only copy of whatever the file still holds.
        return {Chain::new_chain(),
                fmt::format("Chain file {} cannot be used ({}) and could not be moved aside ({}); not starting, "
                            "so that it is not overwritten",
                            path, reason, aside.error()),
                std::move(cleanup), true};
    }
    return {Chain::new_chain(), std::move(problem), std::move(cleanup)};
}

}  // namespace zlt_node
