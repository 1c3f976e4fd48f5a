#pragma once
// The files created in one directory, as inotify reports them: a test learns
// the moment a file appears (a save under way, say) instead of polling.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.hpp"

namespace zlt_test {

class DirectoryWatch {
public:
    /// Starts watching `directory` (the test fails if it cannot).
    explicit DirectoryWatch(const std::filesystem::path& directory);

    /// Waits until a file whose name begins with `prefix` is created there
    /// (since the watch started); gives its name, or nothing after `timeout`.
    std::optional<std::string> wait_for_created(std::string_view prefix, std::chrono::milliseconds timeout);

private:
    zlt_node::UniqueFd inotify_;
};

}  // namespace zlt_test
