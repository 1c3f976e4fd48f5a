#pragma once
// Start-up of the proof of work: the search and verification threads, the
// JIT check and the optional fast-mode dataset, each reported on the console.

#include "program/cli.hpp"

namespace zlt_node {

/// Runs once at start-up, before any hash and before the services start.
/// Prints one line on standard error when the JIT cannot be used (hashing goes
/// on interpreted) and, in fast mode, one line when the dataset build starts
/// and one when it is ready, or one on standard error when its memory cannot
/// be had (the node goes on in light mode).
/// Where the fast-mode dataset lines go: the node's progress is on standard
/// output; a command whose standard output is its one result line (verify)
/// puts them on standard error.
enum class DatasetLines { standard_output, standard_error };

void prepare_proof_of_work(const Cli& cli, DatasetLines dataset_lines = DatasetLines::standard_output);

}  // namespace zlt_node
