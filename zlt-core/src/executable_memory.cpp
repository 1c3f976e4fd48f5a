#include "zlt_core/executable_memory.hpp"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zlt_core {
namespace {

// Older kernel headers lack the memory-deny-write-execute controls.
#ifndef PR_GET_MDWE
#define PR_GET_MDWE 66
#endif
#ifndef PR_MDWE_REFUSE_EXEC_GAIN
#define PR_MDWE_REFUSE_EXEC_GAIN (1UL << 0)
#endif

// One anonymous page, unmapped when it goes.
class ProbePage {
public:
    ProbePage()
        : size_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))),
          address_(::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
    ~ProbePage() {
        if (mapped()) ::munmap(address_, size_);
    }
    ProbePage(const ProbePage&) = delete;
    ProbePage& operator=(const ProbePage&) = delete;

    bool mapped() const { return address_ != MAP_FAILED; }
    bool protect(int protection) { return ::mprotect(address_, size_, protection) == 0; }
    void write_return_instruction() { *static_cast<unsigned char*>(address_) = 0xC3; }

private:
    std::size_t size_;
    void* address_;
};

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string refusal_reason(int error_number) {
    const int mdwe = ::prctl(PR_GET_MDWE, 0L, 0L, 0L, 0L);
    if (mdwe > 0 && (static_cast<unsigned long>(mdwe) & PR_MDWE_REFUSE_EXEC_GAIN) != 0) {
        return "W^X is enforced by prctl PR_SET_MDWE";
    }
    return "W^X is enforced: making written memory executable failed: " + os_error_text(error_number);
}

// The library's JIT writes code and then makes it executable (the cache's
// dataset programs), or keeps a machine's code buffer writable and
// executable at once; both are tried, the way the library would.
std::optional<std::string> probe() {
    ProbePage page;
    if (!page.mapped()) return "no memory page for the probe: " + os_error_text(errno);
    page.write_return_instruction();
    if (!page.protect(PROT_READ | PROT_EXEC)) return refusal_reason(errno);
    if (!page.protect(PROT_READ | PROT_WRITE | PROT_EXEC)) return refusal_reason(errno);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> executable_memory_refusal() {
    static const std::optional<std::string> refusal = probe();
    return refusal;
}

}  // namespace zlt_core
