/*
 * Helpers for tests. They provide a unique temporary directory that is deleted with its content on
 * destruction, whole-file reads and writes that throw on failure, a sorted directory listing,
 * paths into the directory given by the ZLT_FIXTURE_DIR definition, and loopback port helpers
 * built on the node's own networking functions.
 */
#include "support/test_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/address_lookup.hpp"
#include "platform/connections.hpp"

namespace zlt_test {

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so pattern ends up holding the path it
    // created.
    std::string pattern = (std::filesystem::temp_directory_path() / "zlt-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests make files read-only or replace them by directories; give write
    // permission back so everything can go.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    // Errors are swallowed through the error_code overloads, so the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    // trunc discards whatever the file held before, so the file ends up holding exactly `content`.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::vector<std::string> names_in(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator yields entries in no set order. Sorting lets tests compare listings
    // exactly.
    std::sort(names.begin(), names.end());
    return names;
}

std::filesystem::path fixture_path(std::string_view name) { return std::filesystem::path(ZLT_FIXTURE_DIR) / name; }

unsigned free_tcp_port() {
    // The kernel picks a free port for a listener, which closes again at once.
    const auto listener = zlt_node::net::bind_listener(loopback(0));
    if (!listener) throw std::runtime_error("cannot bind a loopback port: " + listener.error());
    const auto port = zlt_node::net::local_port(*listener);
    if (!port) throw std::runtime_error("cannot tell the port of a loopback listener");
    return *port;
}

std::string loopback(unsigned port) { return "127.0.0.1:" + std::to_string(port); }

bool wait_for_port(unsigned port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each attempt may take up to 1 s, with a 20 ms pause between attempts. An attempt that starts
    // just before the deadline can therefore run past it by up to a second.
    while (std::chrono::steady_clock::now() < deadline) {
        if (zlt_node::net::connect_to(loopback(port), 1s)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace zlt_test
