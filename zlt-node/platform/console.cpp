#include "console.hpp"

#include <unistd.h>

#include <string>

#include "fd.hpp"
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
    (void)write_all(fd, buffer);  // nowhere left to report a console failure
}

}  // namespace

void out_line(std::string_view line) { write_line(STDOUT_FILENO, g_out_mutex, line); }
void err_line(std::string_view line) { write_line(STDERR_FILENO, g_err_mutex, line); }

}  // namespace zlt_node::console
