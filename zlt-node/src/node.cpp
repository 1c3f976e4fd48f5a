#include "node.hpp"

#include "console.hpp"

namespace zlt_node {

int run_main(int, char**) {
    console::out_line("zeltad 0.1.0");
    return 0;
}

}  // namespace zlt_node
