#pragma once
// Small helpers for tests: temporary directories, files, free loopback ports.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zlt_test {

using namespace std::chrono_literals;

/// A fresh directory under the system temp folder, removed with its content.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

/// The names of the entries of `directory`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& directory);

/// Path of a committed fixture file in tests/fixtures.
std::filesystem::path fixture_path(std::string_view name);

/// A loopback TCP port that nothing listens on right now.
unsigned free_tcp_port();

/// "127.0.0.1:<port>"
std::string loopback(unsigned port);

/// True once something accepts connections on 127.0.0.1:port.
bool wait_for_port(unsigned port, std::chrono::milliseconds timeout = 20s);

}  // namespace zlt_test
