#pragma once
// The progress of a long check on standard error: on a terminal one line
// redrawn in place (a bar, the percentage, blocks per second, the time
// left); otherwise, for a log, a plain line every few seconds.

#include <chrono>
#include <cstdint>
#include <string>

namespace zlt_node {

/// What a progress line shows.
struct ProgressFigures {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::chrono::steady_clock::duration elapsed{};
};

/// "[#####---------------]  25.0%  500/2000 blocks  55 blocks/s  0:27 left"
std::string terminal_progress_text(const ProgressFigures& figures);

/// "verify: 500 of 2000 blocks (25.0%), 55 blocks/s, 27 s left"
std::string plain_progress_text(const ProgressFigures& figures);

class ProgressLine {
public:
    /// On a terminal (standard error is one) the line redraws at most every
    /// kRedrawEvery; otherwise a line goes out every kPlainLineEvery.
    static constexpr std::chrono::milliseconds kRedrawEvery{200};
    static constexpr std::chrono::seconds kPlainLineEvery{5};

    explicit ProgressLine(std::uint64_t total);

    /// `done` of the total are done now; shown when it is time.
    void update(std::uint64_t done);
    /// Shows `done` once more on a terminal and ends the redrawn line with a
    /// line feed, so that what follows starts on a line of its own.
    void finish(std::uint64_t done);
    /// What a line printed while this one is shown must begin with.
    std::string_view interrupting_prefix() const { return terminal_ ? "\n" : ""; }

private:
    std::uint64_t total_;
    bool terminal_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_shown_;
    bool shown_ = false;
};

}  // namespace zlt_node
