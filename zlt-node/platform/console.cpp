#include "platform/console.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/fd.hpp"
#include "zlt_core/thread_safety.hpp"

namespace zlt_node::console {
namespace {

// One lock per stream keeps a line whole even when the kernel splits a write
// (a full pipe, a signal).
zlt_core::Mutex g_out_mutex;
zlt_core::Mutex g_err_mutex;

std::string with_line_feed(std::string_view line) {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    return buffer;
}

void write_line(int fd, zlt_core::Mutex& mutex, std::string_view line) ZLT_EXCLUDES(mutex) {
    const std::string buffer = with_line_feed(line);
    zlt_core::ExclusiveLock lock(mutex);
    (void)write_all(fd, buffer);  // nowhere left to report a console failure
}

[[noreturn]] void write_last_line_and_exit(int fd, zlt_core::Mutex& mutex, std::string_view line,
                                           zlt_core::ExitStatus status) ZLT_EXCLUDES(mutex) {
    const std::string buffer = with_line_feed(line);
    mutex.lock();  // never released: the process ends holding it
    (void)write_all(fd, buffer);
    // _Exit runs no exit handlers and no static destructors: the other threads
    // keep using what those would tear down until the very end.
    std::_Exit(zlt_core::exit_code(status));
}

}  // namespace

void out_line(std::string_view line) { write_line(STDOUT_FILENO, g_out_mutex, line); }
void err_line(std::string_view line) { write_line(STDERR_FILENO, g_err_mutex, line); }

void err_redraw(std::string_view text) {
    std::string buffer = "\r";
    buffer.append(text);
    buffer.append("\x1b[K");  // erase what a longer line before left to the right
    zlt_core::ExclusiveLock lock(g_err_mutex);
    (void)write_all(STDERR_FILENO, buffer);
}

void out_last_line_and_exit(std::string_view line, zlt_core::ExitStatus status) {
    write_last_line_and_exit(STDOUT_FILENO, g_out_mutex, line, status);
}

void err_last_line_and_exit(std::string_view line, zlt_core::ExitStatus status) {
    write_last_line_and_exit(STDERR_FILENO, g_err_mutex, line, status);
}

}  // namespace zlt_node::console
