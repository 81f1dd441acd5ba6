#pragma once
// The agent runner's command line.
namespace tavik::cli {

// Parses the whole command line, runs the command on a multi-threaded runtime of
// its own and gives the exit code (0 for success).
int run(int argc, char** argv);

}  // namespace tavik::cli
