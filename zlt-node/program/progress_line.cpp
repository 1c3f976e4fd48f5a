/*
 * Formats and paces the progress of a long check on standard error. Two formatters turn done,
 * total and elapsed time into text: a bar for a terminal, a sentence for a log. ProgressLine
 * records the start time and whether standard error is a terminal, limits update to one line per
 * interval, and finish draws the final figures and ends the line.
 */
#include "program/progress_line.hpp"

#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "platform/console.hpp"

namespace zlt_node {
namespace {

constexpr std::size_t kBarWidth = 30;

double percent_of(const ProgressFigures& figures) {
    // An empty total counts as wholly done, which also keeps it from dividing by zero.
    if (figures.total == 0) return 100.0;
    return 100.0 * static_cast<double>(figures.done) / static_cast<double>(figures.total);
}

double rate_of(const ProgressFigures& figures) {
    const double seconds = std::chrono::duration<double>(figures.elapsed).count();
    // Until any time has passed the rate is 0, which seconds_left reads as unknown.
    return seconds > 0 ? static_cast<double>(figures.done) / seconds : 0.0;
}

// Whole seconds left at the rate so far; nothing before there is a rate.
std::optional<std::uint64_t> seconds_left(const ProgressFigures& figures) {
    const double rate = rate_of(figures);
    // Done at or past the total means 0 left. Example: 500 of 2000 at 55 blocks/s gives 1500 / 55
    // + 0.5 = 27.77, truncated to 27.
    if (rate <= 0 || figures.done >= figures.total)
        return figures.done >= figures.total ? std::optional<std::uint64_t>(0) : std::nullopt;
    return static_cast<std::uint64_t>(static_cast<double>(figures.total - figures.done) / rate + 0.5);
}

std::string clock_text(std::uint64_t seconds) {
    // Hours appear only when needed: 3725 gives "1:02:05", 27 gives "0:27".
    if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

}  // namespace

std::string terminal_progress_text(const ProgressFigures& figures) {
    const double percent = percent_of(figures);
    // Truncated, so a cell fills only once reached: 25% of 30 is 7.5, giving 7 '#' and 23 '-'.
    const auto filled = static_cast<std::size_t>(percent / 100.0 * kBarWidth);
    const auto left = seconds_left(figures);
    return fmt::format("[{}{}] {:5.1f}%  {}/{} blocks  {:.0f} blocks/s  {} left", std::string(filled, '#'),
                       std::string(kBarWidth - filled, '-'), percent, figures.done, figures.total, rate_of(figures),
                       left ? clock_text(*left) : "?");
}

std::string plain_progress_text(const ProgressFigures& figures) {
    const auto left = seconds_left(figures);
    return fmt::format("verify: {} of {} blocks ({:.1f}%), {:.0f} blocks/s, {} left", figures.done, figures.total,
                       percent_of(figures), rate_of(figures), left ? fmt::format("{} s", *left) : "?");
}

ProgressLine::ProgressLine(std::uint64_t total)
    : total_(total),
      terminal_(::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      last_shown_(start_) {}

void ProgressLine::update(std::uint64_t done) {
    const auto now = std::chrono::steady_clock::now();
    const auto every = terminal_ ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(kRedrawEvery)
                                 : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPlainLineEvery);
    // The first update shows at once, so a log tells that the check began.
    if (shown_ && now - last_shown_ < every) return;
    last_shown_ = now;
    shown_ = true;
    // Elapsed time runs from construction, so the rate covers the whole check so far.
    const ProgressFigures figures{done, total_, now - start_};
    if (terminal_) {
        console::err_redraw(terminal_progress_text(figures));
    } else {
        console::err_line(plain_progress_text(figures));
    }
}

void ProgressLine::finish(std::uint64_t done) {
    // A log gets no closing line, and a terminal where nothing was drawn gets no empty one.
    if (!terminal_ || !shown_) return;
    console::err_redraw(terminal_progress_text({done, total_, std::chrono::steady_clock::now() - start_}));
    console::err_line("");
}

}  // namespace zlt_node
