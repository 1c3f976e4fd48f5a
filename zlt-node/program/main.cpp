/*
 * Hands the arguments to run_main and returns its status as the exit code.
 */
#include "program/node.hpp"

int main(int argc, char** argv) { return zlt_core::exit_code(zlt_node::run_main(argc, argv)); }
