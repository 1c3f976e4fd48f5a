#pragma once
// A child process (normally the real zeltad) with its standard output and
// standard error collected line by line in the background.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zlt_test {

using namespace std::chrono_literals;

enum class Stream { out, err };

/// A line and when the test read it.
struct TimedLine {
    std::chrono::steady_clock::time_point arrived;
    std::string text;
};

struct SpawnOptions {
    std::filesystem::path working_directory;     // empty: the test's own
    std::vector<std::string> extra_environment;  // "NAME=value" added to the test's environment
};

class ChildProcess {
public:
    /// Starts `program` with `arguments` (not including the program itself).
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const SpawnOptions& options = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    /// Kills the process if it still runs.
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    /// Waits until a line of `stream` (any line so far, or a new one)
    /// contains `needle`; gives that line, or nothing after `timeout`.
    std::optional<std::string> wait_for_line(Stream stream, std::string_view needle,
                                             std::chrono::milliseconds timeout = 20s);

    /// Waits until `stream` holds at least `count` lines.
    bool wait_for_line_count(Stream stream, std::size_t count, std::chrono::milliseconds timeout = 20s);

    /// The complete lines of `stream` so far.
    std::vector<std::string> lines(Stream stream) const;

    /// The complete lines of `stream` so far, each with when it was read.
    std::vector<TimedLine> timed_lines(Stream stream) const;

    /// Everything read from `stream` so far, as raw bytes.
    std::string text(Stream stream) const;

    /// The exit status once the process has ended by itself, or nothing after
    /// `timeout` (a process ended by a signal gives 128 + the signal).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);

    /// Ends the process at once (SIGKILL) and reaps it.
    void kill();

private:
    struct Output {
        std::string raw;
        std::vector<std::string> lines;
        std::vector<std::chrono::steady_clock::time_point> arrivals;  // one per line
        bool closed = false;
    };

    void collect(int fd, Output& output);
    Output& output(Stream stream) { return stream == Stream::out ? out_ : err_; }
    const Output& output(Stream stream) const { return stream == Stream::out ? out_ : err_; }
    bool reap(bool wait);

    pid_t pid_ = -1;
    std::optional<int> exit_status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Output out_;
    Output err_;
    std::thread out_reader_;
    std::thread err_reader_;
};

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

/// Runs zeltad with `arguments` to its end (at most `timeout`, else the test fails).
RunResult run_zeltad(const std::vector<std::string>& arguments, const SpawnOptions& options = {},
                     std::chrono::milliseconds timeout = 30s);

/// The path of the zeltad binary under test.
std::string zeltad_path();

}  // namespace zlt_test
