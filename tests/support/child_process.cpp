/*
 * Starts a program with its standard output and standard error each on a pipe, and two reader
 * threads split what arrives into lines under one mutex, waking waiters through one condition
 * variable. The wait methods scan every line collected so far each time they wake, so a line that
 * arrived before the call counts too. The exit is found by polling waitpid, and wait_exit then
 * waits briefly for both pipes to close so that text() and lines() hold what the process wrote
 * before it ended. The destructor kills and reaps the process before joining the readers.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace zlt_test {
namespace {

struct Pipe {
    int read_end = -1;
    int write_end = -1;
};

Pipe make_pipe() {
    int fds[2];
    // O_CLOEXEC keeps these ends out of the child after exec; the dup2 file actions create fresh
    // descriptors 1 and 2 without the flag, so only those reach it, and the child holds no read
    // end.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    return {fds[0], fds[1]};
}

// The pointers borrow the buffers of `texts`, which must outlive them and stay unchanged; the
// trailing nullptr is what argv and envp require.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

std::string zeltad_path() { return ZELTAD_PATH; }

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const SpawnOptions& options) {
    Pipe out = make_pipe();
    Pipe err = make_pipe();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.write_end, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write_end, STDERR_FILENO);
    // The child reads end of file on standard input instead of sharing the test's.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!options.working_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
    }

    // argv[0] is the program path itself, followed by the arguments.
    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_texts;
    for (char** entry = environ; *entry != nullptr; ++entry) env_texts.emplace_back(*entry);
    // An extra entry for a name already inherited is added after the inherited one, not in its
    // place.
    env_texts.insert(env_texts.end(), options.extra_environment.begin(), options.extra_environment.end());
    auto argv = c_strings(argv_texts);
    auto envp = c_strings(env_texts);

    // posix_spawn does not search PATH and reports failure as its return value, not through errno.
    const int status = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out.write_end);
    ::close(err.write_end);
    // The write ends were already closed above, so only the read ends remain to close here.
    if (status != 0) {
        ::close(out.read_end);
        ::close(err.read_end);
        throw std::runtime_error("posix_spawn failed for " + program);
    }
    // Each reader takes its read end by value and closes it in collect when the stream ends.
    out_reader_ = std::thread([this, fd = out.read_end] { collect(fd, out_); });
    err_reader_ = std::thread([this, fd = err.read_end] { collect(fd, err_); });
}

ChildProcess::~ChildProcess() {
    // Killing first is needed because a reader ends only at end of file or a read error, and
    // joining while the child runs could block indefinitely.
    kill();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

// Bytes after the last line feed wait in `partial`; if the stream ends without a final line feed
// they appear in raw but never in lines. Every line split out of one read gets the same arrival
// time.
void ChildProcess::collect(int fd, Output& output) {
    char buffer[4096];
    std::string partial;
    while (true) {
        const ssize_t received = ::read(fd, buffer, sizeof buffer);
        if (received < 0 && errno == EINTR) continue;
        // Zero (end of file) or any error other than EINTR ends the reader.
        if (received <= 0) break;
        std::lock_guard lock(mutex_);
        output.raw.append(buffer, static_cast<std::size_t>(received));
        partial.append(buffer, static_cast<std::size_t>(received));
        std::size_t newline;
        const auto arrived = std::chrono::steady_clock::now();
        while ((newline = partial.find('\n')) != std::string::npos) {
            output.lines.push_back(partial.substr(0, newline));
            output.arrivals.push_back(arrived);
            partial.erase(0, newline + 1);
        }
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    output.closed = true;
    changed_.notify_all();
}

// Each wake rescans from the first line, so the oldest matching line is returned; a stream that
// closed without a match returns nothing before the timeout.
std::optional<std::string> ChildProcess::wait_for_line(Stream stream, std::string_view needle,
                                                       std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
        for (const auto& line : output(stream).lines) {
            if (line.find(needle) != std::string::npos) {
                found = line;
                return true;
            }
        }
        return output(stream).closed;
    });
    return found;
}

bool ChildProcess::wait_for_line_count(Stream stream, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return output(stream).lines.size() >= count; });
}

std::vector<std::string> ChildProcess::lines(Stream stream) const {
    std::lock_guard lock(mutex_);
    return output(stream).lines;
}

std::vector<TimedLine> ChildProcess::timed_lines(Stream stream) const {
    std::lock_guard lock(mutex_);
    const Output& collected = output(stream);
    std::vector<TimedLine> timed;
    timed.reserve(collected.lines.size());
    for (std::size_t index = 0; index < collected.lines.size(); ++index) {
        timed.push_back({collected.arrivals[index], collected.lines[index]});
    }
    return timed;
}

std::string ChildProcess::text(Stream stream) const {
    std::lock_guard lock(mutex_);
    return output(stream).raw;
}

bool ChildProcess::reap(bool wait) {
    // Once a status is stored waitpid is never called again, and a process that never started
    // counts as ended.
    if (exit_status_ || pid_ < 0) return true;
    int status = 0;
    const pid_t result = ::waitpid(pid_, &status, wait ? 0 : WNOHANG);
    if (result != pid_) return false;
    // A process killed by SIGKILL (9) gives 128 + 9 = 137.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 10 ms instead of blocking, so the timeout can be honoured.
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    // Let the readers drain what the process wrote before it ended.
    std::unique_lock lock(mutex_);
    // At most 5 s; the status is returned even if a pipe is still open then.
    changed_.wait_for(lock, 5s, [&] { return out_.closed && err_.closed; });
    return exit_status_;
}

void ChildProcess::kill() {
    // Does nothing for a process already reaped or never started; reap(true) blocks until it is
    // gone.
    if (pid_ < 0 || exit_status_) return;
    ::kill(pid_, SIGKILL);
    reap(true);
}

RunResult run_zeltad(const std::vector<std::string>& arguments, const SpawnOptions& options,
                     std::chrono::milliseconds timeout) {
    ChildProcess child(zeltad_path(), arguments, options);
    const auto status = child.wait_exit(timeout);
    // On timeout the failure is recorded and the status becomes -1; the child's destructor then
    // kills it.
    EXPECT_TRUE(status.has_value()) << "zeltad did not end in time";
    return {status.value_or(-1), child.text(Stream::out), child.text(Stream::err)};
}

}  // namespace zlt_test
