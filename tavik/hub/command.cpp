#include "tavik/hub/command.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "tavik/brand/brand.h"
#include "tavik/config/config.h"
#include "tavik/hub/server.h"

namespace tavik::hub {

int hub_command(int argc, char** argv) {
  CLI::App app{"Serve a self-hosted hub (web UI + machine relay)", "hub"};
  ServeOptions o;
  std::string release = kDefaultReleaseUrl;
  app.add_option("--listen", o.listen)->default_val("0.0.0.0:8787");
  app.add_option("--public-url", o.public_url, "Public URL used in install commands (defaults to the request's Host)");
  app.add_option("--token", o.token, "Access token (generated and saved when omitted)");
  app.add_option("--dist", o.dist, "Directory with prebuilt binaries named tavik-<os>-<arch> (e.g. tavik-linux-x64)");
  app.add_option("--release-url", release, "Redirect downloads not found in --dist here (\"\" to disable)");
  app.add_option("--max-body", o.max_body,
                 "Refuse request bodies over this many bytes and tell HTTP machines so (to try a hub that sits behind a WAF)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  o.release_url = release;

  // A `config.json` that does not read stops this command like every other.
  auto cfg = config::Config::load();
  if (!cfg) {
    std::fputs(fmt::format("{}: {:#}\n", brand::get().cli_name, cfg.error()).c_str(), stderr);
    return 1;
  }

  unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  boost::asio::io_context io(static_cast<int>(n));
  auto work = boost::asio::make_work_guard(io);
  auto fut = boost::asio::co_spawn(io, serve(std::move(o)), boost::asio::use_future);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&io] { io.run(); });
  std::thread waiter([&] {
    fut.wait();
    work.reset();
    io.stop();
  });
  io.run();
  waiter.join();
  for (auto& t : threads) t.join();
  base::Result<void> r = base::ok();
  try {
    r = fut.get();
  } catch (...) {
    r = base::Error::from_current_exception();
  }
  if (!r) {
    std::fputs(fmt::format("{}: {:#}\n", brand::get().cli_name, r.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace tavik::hub
