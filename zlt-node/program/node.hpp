#pragma once
// The program: parse the command line, then print the info summary or run
// the node (start-up, network services, mining loop or sync-only sleep).

#include "zlt_core/exit_status.hpp"

namespace zlt_node {

/// The process's entry; returns the exit status (a node that starts never returns).
zlt_core::ExitStatus run_main(int argc, char** argv);

}  // namespace zlt_node
