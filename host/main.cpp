#include <cstdio>
#include <cstring>
#include "base/version.h"

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("corvane-host %s\n", base::runner_version());
    return 0;
  }
  std::fprintf(stderr, "corvane-host: no command given (try --version)\n");
  return 2;
}
