#pragma once
// Whether this process may turn memory it has written into code it runs, as
// RandomX's JIT compiler does. A kernel or service manager that enforces W^X
// (prctl PR_SET_MDWE, systemd's MemoryDenyWriteExecute=yes) forbids it, and
// the JIT then fails inside the library on its first use.

#include <optional>
#include <string>

namespace zlt_core {

/// Nothing when written memory may be made executable here; otherwise why
/// not, as a short text for a console line. Tries it once on a page of its
/// own; later calls give the first answer.
std::optional<std::string> executable_memory_refusal();

}  // namespace zlt_core
