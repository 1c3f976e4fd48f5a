#pragma once
// The program: parse the command line, then print the info summary or run
// the node (start-up, network services, mining loop or sync-only sleep).

namespace zlt_node {

/// The process's entry; returns the exit status (node mode never returns).
int run_main(int argc, char** argv);

}  // namespace zlt_node
