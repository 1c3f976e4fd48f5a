#include "platform/directories.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/fd.hpp"

namespace zlt_node {
namespace {

constexpr mode_t kDirectoryMode = 0777;  // less the file-creation mask, applied by mkdir()

bool is_directory(const std::string& path) {
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// "a/b//c/" -> "a/b"; "a" -> ""; "/a" -> "/".
std::string parent_of(const std::string& path) {
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return {};
    const std::size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) return {};
    end = path.find_last_not_of('/', slash);
    return end == std::string::npos ? std::string("/") : path.substr(0, end + 1);
}

// mkdir of one level; a directory already there counts as made.
int make_one(const std::string& path) {
    if (::mkdir(path.c_str(), kDirectoryMode) == 0) return 0;
    const int error = errno;
    if (error != EEXIST) return error;
    if (is_directory(path)) return 0;
    // Something that is not a directory stands in the way. "Not a directory"
    // says that more plainly than "File exists"; a dangling link keeps EEXIST.
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0 ? ENOTDIR : EEXIST;
}

}  // namespace

std::expected<void, std::string> create_directory_with_parents(const std::string& path) {
    if (path.empty()) return {};
    // Try the directory itself first and walk up only when a parent is
    // missing, so existing ancestors are never touched.
    int error = make_one(path);
    if (error == ENOENT) {
        const std::string parent = parent_of(path);
        if (!parent.empty()) {
            if (auto made = create_directory_with_parents(parent); !made) return made;
            error = make_one(path);
        }
    }
    if (error != 0) return std::unexpected(os_error_text(error));
    return {};
}

}  // namespace zlt_node
