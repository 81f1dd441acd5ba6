#pragma once
// The agent runner's command line.
namespace tavik::cli {

// Parses the command line (help, version and usage errors end here with 0 or
// 2), then runs the command on a multi-threaded runtime of its own; 0 for
// success, 1 after writing "{cli_name}: {error with its causes}" to standard
// error. A followed turn may end the process earlier (130 when aborted).
int run(int argc, char** argv);

}  // namespace tavik::cli
