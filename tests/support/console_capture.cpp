/*
 * Points descriptors 1 and 2 at temporary files for the object's life and, on finish(), puts the
 * saved originals back and turns each file into lines.
 */
#include "support/console_capture.hpp"

#include <unistd.h>

#include <stdexcept>

namespace zlt_test {

ConsoleCapture::ConsoleCapture() : out_(redirect(STDOUT_FILENO)), err_(redirect(STDERR_FILENO)) {}

ConsoleCapture::~ConsoleCapture() {
    // Without finish() the descriptors are still restored, and the captured lines are dropped.
    if (!finished_) finish();
}

CapturedConsole ConsoleCapture::finish() {
    finished_ = true;
    CapturedConsole captured;
    captured.out = restore(out_);
    captured.err = restore(err_);
    return captured;
}

ConsoleCapture::Redirect ConsoleCapture::redirect(int target) {
    std::fflush(nullptr);  // what gtest wrote before must not land in the file
    Redirect result;
    result.target = target;
    result.file = std::tmpfile();
    if (result.file == nullptr) throw std::runtime_error("tmpfile failed");
    // The dup keeps the original descriptor alive so restore can put it back after dup2 replaces
    // it.
    result.saved = ::dup(target);
    if (result.saved < 0 || ::dup2(::fileno(result.file), target) < 0) throw std::runtime_error("dup2 failed");
    return result;
}

std::vector<std::string> ConsoleCapture::restore(Redirect& redirect) {
    // Output still buffered by stdio is flushed first so it lands in the file, not the restored
    // console.
    std::fflush(nullptr);
    ::dup2(redirect.saved, redirect.target);
    ::close(redirect.saved);

    std::string text;
    std::rewind(redirect.file);
    char chunk[4096];
    std::size_t read;
    while ((read = std::fread(chunk, 1, sizeof chunk, redirect.file)) > 0) text.append(chunk, read);
    std::fclose(redirect.file);

    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final line feed adds no empty line, while empty lines in the middle stay: "a\n\nb\n" gives
    // "a", "", "b".
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace zlt_test
