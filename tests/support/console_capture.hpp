#pragma once
// Collects what this process writes to standard output and standard error
// while it lives: both descriptors point at temporary files until finish().
// For in-process tests of code that prints console lines; nothing else
// should write (or fail an assertion) while a capture is running.

#include <cstdio>
#include <string>
#include <vector>

namespace zlt_test {

struct CapturedConsole {
    std::vector<std::string> out;  // lines without their line feeds
    std::vector<std::string> err;
};

class ConsoleCapture {
public:
    ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    /// Puts the descriptors back if finish() was not called.
    ~ConsoleCapture();

    /// Puts the descriptors back and returns the lines written meanwhile.
    CapturedConsole finish();

private:
    struct Redirect {
        int target = -1;  // 1 or 2
        int saved = -1;   // the original descriptor, kept aside
        std::FILE* file = nullptr;
    };
    static Redirect redirect(int target);
    static std::vector<std::string> restore(Redirect& redirect);

    Redirect out_;
    Redirect err_;
    bool finished_ = false;
};

}  // namespace zlt_test
