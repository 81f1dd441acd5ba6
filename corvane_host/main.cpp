// corvane-host: the per-user daemon and command-line tool.
#include <cstdlib>

#include "corvane_host/entry.h"

int main(int argc, char** argv) { std::exit(corvane_host::run_host_main(argc, argv)); }
