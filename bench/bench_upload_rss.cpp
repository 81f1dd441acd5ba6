// Peak resident memory of a streamed storage PUT: a 400 MiB file through the
// upload path to the fake API's storage origin, against a 1 MiB PUT in the same
// process. The file is sparse, so it costs no disk. Prints both peaks' growth
// over the process's resident size before the PUT and the difference (goal:
// flat, a few MiB at most).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/blocking.h"
#include "bench/summary.h"
#include "desktop-core/net/storage.h"
#include "testing/fake_api/fake_api.h"
#include "testing/support/support.h"

namespace {

namespace asio = boost::asio;
namespace http = desktop_core::net::http;
namespace storage = desktop_core::net::storage;
using Clock = std::chrono::steady_clock;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// Lets VmHWM start again from the current resident size.
void reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

struct Figure {
  long growth_kib = 0;
  double seconds = 0;
  bool ok = false;
};

Figure put(asio::io_context& io, std::shared_ptr<http::Client> client, std::shared_ptr<base::async::BlockingPool> pool,
           const std::filesystem::path& file, const std::string& url) {
  storage::Attachment a{"application/octet-stream", file, ""};
  nlohmann::json slot = {{"upload_url", url}};
  reset_peak();
  long before = status_kib("VmRSS:");
  auto t0 = Clock::now();
  auto r = asio::co_spawn(io, storage::upload_file(client, pool, a, slot), asio::use_future).get();
  Figure f;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.growth_kib = status_kib("VmHWM:") - before;
  f.ok = r.ok();
  if (!r.ok()) std::printf("PUT failed: %s\n", r.error().to_string().c_str());
  return f;
}

std::filesystem::path sparse(const corvane_testing::TempDir& dir, const char* name, off_t size) {
  auto p = dir.path() / name;
  int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, size) != 0) std::perror("sparse file");
  if (fd >= 0) ::close(fd);
  return p;
}

}  // namespace

int main() {
  corvane_testing::TempDir dir("bench-upload");
  corvane_testing::FakeApi api(dir.path() / "fake");
  auto small = sparse(dir, "small.bin", 1 << 20);
  auto large = sparse(dir, "large.bin", off_t{400} << 20);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto pool = std::make_shared<base::async::BlockingPool>(2);
  http::ClientOptions o;
  o.extra_ca_file = api.ca_file();
  o.https_only = true;
  auto client = http::Client::make(io.get_executor(), o);

  // A first PUT warms the connection and curl's buffers.
  put(io, client, pool, small, api.storage_origin() + "/upload/warm");
  Figure s = put(io, client, pool, small, api.storage_origin() + "/upload/small");
  Figure l = put(io, client, pool, large, api.storage_origin() + "/upload/large");
  auto state = api.control({{"op", "state"}});
  bool landed = state["uploads"]["large"]["len"] == (uint64_t{400} << 20);
  std::printf("storage PUT, peak RSS growth: 1 MiB %ld KiB (%.2f s), 400 MiB %ld KiB (%.2f s, %.0f MiB/s), "
              "difference %ld KiB (goal: a few MiB at most)%s\n",
              s.growth_kib, s.seconds, l.growth_kib, l.seconds, 400 / l.seconds, l.growth_kib - s.growth_kib,
              s.ok && l.ok && landed ? "" : " [an upload failed]");
  bench::summary_row("400 MiB upload, peak RSS growth over 1 MiB", std::to_string(l.growth_kib - s.growth_kib) + " KiB",
                     std::to_string(s.growth_kib) + " KiB for 1 MiB", "-", "a few MiB at most",
                     s.ok && l.ok && landed && l.growth_kib - s.growth_kib <= 8 * 1024);
  client.reset();
  work.reset();
  io.stop();
  runner.join();
  return s.ok && l.ok && landed ? 0 : 1;
}
