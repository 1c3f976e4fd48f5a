#include "platform/allowed_cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace zlt_node {

unsigned allowed_cpu_count() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        return static_cast<unsigned>(std::max(CPU_COUNT(&allowed), 1));
    }
    // A mask larger than cpu_set_t holds (over 1024 CPUs) cannot be read
    // this way; every CPU of the machine is the best answer left.
    return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace zlt_node
