// Starts a program under restrictions a service manager might impose, set in
// this process and kept across exec:
//
//   restricted_exec [--deny-write-execute] [--address-space-mib N] -- PROGRAM [ARGS...]
//
// --deny-write-execute  prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN): no memory
//                       may be writable and executable, or become executable
//                       (what systemd's MemoryDenyWriteExecute=yes enforces)
// --address-space-mib   RLIMIT_AS, so that large allocations fail
//
// Exit status 3 when the kernel does not support a restriction (the caller
// skips), 2 for a usage error; otherwise the program's own.

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#ifndef PR_SET_MDWE
#define PR_SET_MDWE 65
#endif
#ifndef PR_MDWE_REFUSE_EXEC_GAIN
#define PR_MDWE_REFUSE_EXEC_GAIN (1UL << 0)
#endif

namespace {

constexpr int kUsageError = 2;
constexpr int kUnsupported = 3;

[[noreturn]] void fail(int status, const char* what) {
    std::fprintf(stderr, "restricted_exec: %s: %s\n", what, std::strerror(errno));
    std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    int next = 1;
    for (; next < argc && std::string_view(argv[next]) != "--"; ++next) {
        const std::string_view option = argv[next];
        if (option == "--deny-write-execute") {
            if (::prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0L, 0L, 0L) != 0) {
                fail(kUnsupported, "prctl(PR_SET_MDWE)");
            }
        } else if (option == "--address-space-mib" && next + 1 < argc) {
            const rlim_t bytes = std::strtoull(argv[++next], nullptr, 10) << 20;
            const rlimit limit{bytes, bytes};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) fail(kUnsupported, "setrlimit(RLIMIT_AS)");
        } else {
            std::fprintf(stderr, "restricted_exec: unknown option %s\n", argv[next]);
            return kUsageError;
        }
    }
    if (next + 1 >= argc) {
        std::fprintf(stderr, "restricted_exec: nothing to run\n");
        return kUsageError;
    }
    ::execv(argv[next + 1], argv + next + 1);
    fail(127, argv[next + 1]);
}
