#pragma once
// A listening TCP socket on 127.0.0.1 at a free port (close-on-exec), for the
// small servers tests run in a thread; fd -1 when none could be had.
#include <cstdint>

namespace corvane_testing {

struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};
LoopbackListener listen_loopback(int backlog = 16);

}  // namespace corvane_testing
