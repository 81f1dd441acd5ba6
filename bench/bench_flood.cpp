// One session's flood through the real `corvane-host daemon`: a turn that streams
// BENCH_FLOOD_MB (default 256) MiB of text while a second session's turns carry
// small stamped deltas. Reports the daemon's resident memory at its peak and once
// the flood has ended (goal: the session's history bound, not what streamed),
// and the other session's live-event p99 against the same session's p99 with
// no flood (goal: within a few milliseconds of it). A second run adds a client
// that subscribes to everything and never reads, then leaves: its peak, and the
// memory once it has gone.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "bench/proc_status.h"
#include "bench/spawn_daemon.h"
#include "bench/summary.h"


namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

fs::path build_dir() {
  if (const char* b = std::getenv("CORVANE_BUILD_DIR")) return b;
  // The executable is taken to sit two levels below the build directory: /b/bench/x gives /b.
  // Other layouts need CORVANE_BUILD_DIR.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// BENCH_HOST: another daemon to run (an earlier build, for the figures before a change).
fs::path host_exe() {
  if (const char* h = std::getenv("BENCH_HOST")) return h;
  return build_dir() / "corvane_host" / "corvane-host";
}

// The monotonic clock has one base for all processes on the machine, so a stamp taken from it in
// another process can be subtracted from a reading here.
long long mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long stamp_in(std::string_view text) {
  // The marker is 9 characters long, so at + 9 is the first digit: `"text":"t123"` gives 123, the
  // closing quote ending the number. A frame without the marker gives -1, and only the first
  // marker of a frame is read.
  auto at = text.find("\"text\":\"t");
  return at == std::string_view::npos ? -1 : std::atoll(text.data() + at + 9);
}

// The kernel reports VmRSS in KiB, hence the division.
double rss_mib(pid_t pid) { return double(bench::status_field(pid, "VmRSS:")) / 1024.0; }

// One blocking WebSocket client; every read has a deadline.
struct Client {
  Client(std::uint16_t port, const std::string& token) {
    ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
    ::fcntl(ws.next_layer().native_handle(), F_SETFD, FD_CLOEXEC);
    ws.next_layer().set_option(tcp::no_delay(true));
    timeval tv{60, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // 1 GiB. Beast's default limit is 16 MiB, and a message above the limit makes the read fail.
    ws.read_message_max(std::size_t(1) << 30);
    ws.handshake("127.0.0.1", "/ws?token=" + token);
    ws.text(true);
  }
  void send(const json& req) { ws.write(asio::buffer(req.dump())); }
  // Reads frames until one holds `last`; `each` sees every frame's text first.
  template <typename F>
  void until(std::string_view last, F&& each) {
    for (;;) {
      // read() appends to the buffer, so it must be emptied after every frame or the next view
      // would begin with the old one.
      ws.read(b);
      std::string_view text(static_cast<const char*>(b.cdata().data()), b.size());
      each(text);
      // Worked out before consume(), because `text` points into the buffer. For the same reason a
      // callback must copy whatever it wants to keep.
      bool done = text.find(last) != std::string_view::npos;
      b.consume(b.size());
      if (done) return;
    }
  }
  // A turn of a new session (the connection is subscribed by it); its id.
  std::string new_session(const fs::path& work, const std::string& text) {
    send({{"type", "request"}, {"id", "new"}, {"method", "session.turn"},
          {"params", {{"agent", "claude"}, {"cwd", work.string()}, {"access", "full"}, {"text", text}}}});
    std::string id;
    // Frames that arrive before the response are consumed here and lost to the caller. Those after
    // it, such as the rest of the turn's events, stay unread on the connection until the caller
    // reads them.
    until(R"("type":"response")", [&](std::string_view t) {
      // Parsed without exceptions: a discarded value is skipped like any frame that has no session
      // id.
      auto r = json::parse(t, nullptr, false);
      if (!r.is_discarded() && r.contains("result") && r["result"].contains("session_id"))
        id = r["result"]["session_id"].get<std::string>();
    });
    // A response without a result leaves the id empty. Stopping here keeps a later until() from
    // waiting for the end of a turn that did not start.
    if (id.empty()) throw std::runtime_error("session.turn was refused");
    return id;
  }
  // Declared before `ws`, which is built on it and has to be destroyed first.
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer b;
};

struct Daemon {
  explicit Daemon(long long flood) {
    char tmpl[] = "/tmp/bench-flood-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::path home = root / "home", wrapper = root / "claude";
    work = root / "work";
    fs::create_directories(home);
    fs::create_directories(work);
    // Port 0 lets the system choose a free one. The port actually in use is read from daemon.json
    // below.
    std::ofstream(home / "config.json") << R"({"port": 0})";
    // This script stands in for the agent binary and puts the bench's options before the arguments
    // the daemon passes. The temporary stream closes at the end of the statement, so the script is
    // complete before it can be run.
    std::ofstream(wrapper) << "#!/bin/sh\nexec '" << (build_dir() / "bench" / "latency-agent").string()
                           << "' --events 250 --rate 500 --flood " << flood << " --chunk 16384 \"$@\"\n";
    // A file made by ofstream has no execute permission, which the daemon needs in order to start
    // it.
    fs::permissions(wrapper, fs::perms::owner_all);
    pid = bench::spawn_quiet_daemon(host_exe().string(), {"TAVIK_HOME=" + home.string(),
                                                          "TAVIK_CLAUDE_BIN=" + wrapper.string(),
                                                          "TAVIK_NO_LOGIN_SHELL=1"});
    for (auto t0 = Clock::now(); pid > 0 && Clock::now() - t0 < std::chrono::seconds(60);) {
      std::ifstream in(home / "daemon.json");
      std::string text((std::istreambuf_iterator<char>(in)), {});
      // The file may be absent or half written at this moment. Either way the parse is discarded
      // and the loop tries again 5 ms later.
      auto info = json::parse(text, nullptr, false);
      if (!info.is_discarded() && info.contains("port") && info.contains("token")) {
        port = info["port"].get<std::uint16_t>();
        token = info["token"].get<std::string>();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Port 0 doubles as the mark for "not started", so this covers a failed spawn, which skips the
    // loop, as well as the 60 seconds running out.
    if (port == 0) throw std::runtime_error("the daemon did not start");
  }
  ~Daemon() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      // Up to 2000 waits of 10 ms, so 20 seconds for an orderly exit. The loop ends as soon as
      // waitpid() returns anything but 0.
      for (int i = 0; i < 2000 && ::waitpid(pid, &st, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
    }
    std::error_code ec;
    // Comes after the process has gone, since its home lies in this directory. The error_code form
    // keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
  }
  fs::path root, work;
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string token;
};

struct Figures {
  double quiet_p99_ms = 0, flood_p99_ms = 0, flood_max_ms = 0;
  double start_mib = 0, peak_mib = 0, after_mib = 0;
  double seconds = 0;
  std::size_t samples = 0;
};

// Takes a copy, so sorting leaves the caller's samples in order. With 1000 samples it returns
// index 990, which has nine values above it; with none it returns 0.
double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// One live turn of the small session: each stamped delta's latency in ms.
std::vector<double> live_turn(Client& c, const std::string& session) {
  std::vector<double> out;
  c.send({{"type", "request"}, {"id", "p"}, {"method", "session.prompt"},
          {"params", {{"session_id", session}, {"text", "go"}}}});
  // Returns at the first end of turn it reads, so the connection must hold no unread end from an
  // earlier turn, or the samples would be cut short.
  c.until(R"("kind":"turn_ended")", [&](std::string_view t) {
    // Frames without a stamp give -1 and are left out. The figure is receipt minus stamp:
    // 3,500,000 ns becomes 3.5 ms.
    if (long long st = stamp_in(t); st > 0) out.push_back(double(mono_ns() - st) / 1e6);
  });
  return out;
}

// Resident memory once it stops falling, within `bound`.
double settled_rss(pid_t pid, std::chrono::seconds bound) {
  double last = rss_mib(pid);
  for (auto end = Clock::now() + bound; Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    double now = rss_mib(pid);
    // Half a MiB of tolerance: for readings of 120, 110 and 109.7 the third ends the loop, because
    // 109.7 is not below 109.5. A rise ends it too. If memory falls throughout, the last reading
    // is returned when the time is up.
    if (now >= last - 0.5) return now;
    last = now;
  }
  return last;
}

Figures run(long long flood, bool never_reads) {
  // Declared first and so destroyed last: the clients below disconnect before the daemon is
  // stopped.
  Daemon d(flood);
  Figures f;
  Client live(d.port, d.token);
  std::string small = live.new_session(d.work, "go");
  // new_session() returned at the response. The first turn has to be read to its end, or
  // live_turn() would take that end for its own.
  live.until(R"("kind":"turn_ended")", [](std::string_view) {});
  std::vector<double> quiet;
  for (int i = 0; i < 4; ++i) {
    auto v = live_turn(live, small);
    quiet.insert(quiet.end(), v.begin(), v.end());
  }
  f.quiet_p99_ms = p99(quiet);
  // Optional so that this client can be dropped before the final memory reading, while the daemon
  // still runs.
  std::optional<Client> idle;
  if (never_reads) {
    idle.emplace(d.port, d.token);
    // A small receive buffer fills quickly, so what this client leaves unread soon backs up on the
    // daemon's side instead of in this process's socket.
    int small_buffer = 4096;
    ::setsockopt(idle->ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
    idle->send({{"type", "request"}, {"id", "s"}, {"method", "subscribe"}, {"params", {{"all", true}}}});
  }
  // Read after the quiet turns, and after the idle client has connected, so their memory belongs
  // to the baseline.
  f.start_mib = rss_mib(d.pid);
  std::atomic<bool> done{false};
  std::atomic<double> peak{f.start_mib};
  std::thread sampler([&] {
    while (!done) {
      // Load and store are two steps, which is enough because only this thread writes `peak`. A
      // spike shorter than the 20 ms between readings can be missed.
      peak = std::max(peak.load(), rss_mib(d.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto t0 = Clock::now();
  std::thread flooder([&] {
    // An exception leaving a thread's function would end the process. Catching it also makes sure
    // `done` is set below; without that the sampler and the loop of live turns would not stop.
    try {
      Client c(d.port, d.token);
      c.new_session(d.work, "flood");
      c.until(R"("kind":"turn_ended")", [](std::string_view) {});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "flood client: %s\n", e.what());
    }
    // Written before `done` and read only after the join. The span includes connecting and
    // starting the session.
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
  });
  std::vector<double> during;
  // Turns run back to back for as long as the flood lasts. The flag is looked at between turns, so
  // the last one may finish after the flood and add some undisturbed samples.
  while (!done) {
    auto v = live_turn(live, small);
    during.insert(during.end(), v.begin(), v.end());
  }
  // The flooder sets `done`, which in turn lets the sampler finish, so both joins return.
  flooder.join();
  sampler.join();
  f.flood_p99_ms = p99(during);
  f.flood_max_ms = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
  f.samples = during.size();
  idle.reset();  // the client that never read leaves
  f.peak_mib = peak;
  f.after_mib = settled_rss(d.pid, std::chrono::seconds(10));
  return f;
}

}  // namespace

int main() {
  if (!fs::exists(host_exe()) ||
      !fs::exists(build_dir() / "bench" / "latency-agent")) {
    std::printf("corvane-host or latency-agent not built\n");
    return 1;
  }
  const char* mb = std::getenv("BENCH_FLOOD_MB");
  // The shift turns MiB into bytes: 256 becomes 268,435,456. A value that is not a number counts
  // as 0.
  long long flood = (mb ? std::atoll(mb) : 256) << 20;
  int failed = 0;
  // Each run starts a daemon of its own, so memory kept by the first cannot show in the second.
  for (bool never_reads : {false, true}) {
    Figures f;
    try {
      f = run(flood, never_reads);
    } catch (const std::exception& e) {
      std::printf("flood run failed: %s\n", e.what());
      // A run that throws gets no summary row, and the other still takes place. The count becomes
      // the exit status, which a missed goal does not change.
      ++failed;
      continue;
    }
    const char* who = never_reads ? " and a client that never reads" : "";
    std::printf("%lld MiB flood in one session%s (%.1f s): daemon resident %.0f MiB at the start, %.0f MiB at the "
                "peak, %.0f MiB after; the other session's live p99 %.1f ms (max %.1f ms, %zu deltas), %.1f ms "
                "without the flood\n",
                flood >> 20, who, f.seconds, f.start_mib, f.peak_mib, f.after_mib, f.flood_p99_ms, f.flood_max_ms,
                f.samples, f.quiet_p99_ms);
    std::string what = std::to_string(flood >> 20) + " MiB flood" + (never_reads ? ", a client never reading" : "");
    bench::summary_row(what + ": other session's live p99", bench::fmt_num(f.flood_p99_ms, 1, "ms"),
                       bench::fmt_num(f.quiet_p99_ms, 1, "ms without it"),
                       bench::fmt_num(f.flood_p99_ms - f.quiet_p99_ms, 1, "ms more"), "<= 5 ms more",
                       f.flood_p99_ms - f.quiet_p99_ms <= 5);
    // Two conditions in one row: starting from 40 MiB, the peak may reach 256 MiB but the final
    // reading must be at most 136 MiB.
    bench::summary_row(what + ": daemon resident peak / after",
                       bench::fmt_num(f.peak_mib, 0, "MiB") + " / " + bench::fmt_num(f.after_mib, 0, "MiB"),
                       bench::fmt_num(f.start_mib, 0, "MiB at the start"),
                       bench::fmt_num(f.after_mib - f.start_mib, 0, "MiB kept"),
                       "peak <= 256 MiB, after <= start + 96 MiB (the 32 MiB history, its events and its file's text)",
                       f.peak_mib <= 256 && f.after_mib <= f.start_mib + 96);
  }
  return failed;
}
