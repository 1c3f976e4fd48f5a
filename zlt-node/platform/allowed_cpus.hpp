#pragma once
// How many CPUs this process may run on.

namespace zlt_node {

/// The CPUs in this process's affinity mask (which a container or taskset
/// may make fewer than the machine has); at least 1.
unsigned allowed_cpu_count();

}  // namespace zlt_node
