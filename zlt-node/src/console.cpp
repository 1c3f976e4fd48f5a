#include "console.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "zlt_core/thread_safety.hpp"

namespace zlt_node::console {
namespace {

// One lock per stream keeps a line whole even when the kernel splits a write
// (a full pipe, a signal).
zlt_core::Mutex g_out_mutex;
zlt_core::Mutex g_err_mutex;

void write_line(int fd, zlt_core::Mutex& mutex, std::string_view line) EXCLUDES(mutex) {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');

    zlt_core::ExclusiveLock lock(mutex);
    const char* data = buffer.data();
    std::size_t left = buffer.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a console failure
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace

void out_line(std::string_view line) { write_line(STDOUT_FILENO, g_out_mutex, line); }
void err_line(std::string_view line) { write_line(STDERR_FILENO, g_err_mutex, line); }

}  // namespace zlt_node::console
