#pragma once
// Console lines: each line is written whole, in one write, so lines of
// different threads never interleave, and nothing waits in a buffer (standard
// output may be a pipe or a file).

#include <string_view>

#include <fmt/format.h>

#include "zlt_core/exit_status.hpp"

namespace zlt_node::console {

/// Writes `line` and a line feed to standard output in one write.
void out_line(std::string_view line);

/// Writes `line` and a line feed to standard error in one write.
void err_line(std::string_view line);

/// Writes `text` to standard error after a carriage return and clears the
/// rest of the terminal line, with no line feed: a status line that redraws
/// itself in place on a terminal.
void err_redraw(std::string_view text);

/// Writes `line` to standard output as the last line of the process and ends
/// it with `status`. The process ends while the output lock is still held, so
/// a line another thread is about to print can never follow this one.
[[noreturn]] void out_last_line_and_exit(std::string_view line, zlt_core::ExitStatus status);

/// The same on standard error.
[[noreturn]] void err_last_line_and_exit(std::string_view line, zlt_core::ExitStatus status);

template <class... Args>
void out(fmt::format_string<Args...> format, Args&&... args) {
    out_line(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void err(fmt::format_string<Args...> format, Args&&... args) {
    err_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace zlt_node::console
