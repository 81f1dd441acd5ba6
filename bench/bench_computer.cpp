// Computer use: the outline of a 20,000-node tree against a bare walk of the
// same nodes; shrinking and encoding a 2560x1600 picture against
// libjpeg-turbo's own encode of it; a helper `list_apps` round trip against a
// `cat` child echoing a line of the same size.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "base/process/process.h"
#include "runner/computer/outline.h"
#include "runner/computer/state.h"


namespace {

using namespace runner::computer;

// A tree only: every tenth node a labelled button, the rest unlabelled groups.
class TreeDesktop final : public Desktop {
 public:
  // Ids run from 1 to n and index `nodes_` directly; slot 0 stays unused because id 0 names no
  // element, hence the n + 1 entries.
  explicit TreeDesktop(std::size_t n) : nodes_(n + 1) {
    for (std::size_t i = 1; i <= n; ++i) {
      Attrs& a = nodes_[i];
      a.role = i == 1 ? "AXWindow" : i % 10 == 0 ? "AXButton" : "AXGroup";
      if (i % 10 == 0) a.title = "Button number " + std::to_string(i);
      // With a size of 40 x 20 the right edge is at most 699 + 40 = 739 and the bottom edge at
      // most 499 + 20 = 519, so every node lies inside the 800 x 600 window.
      a.frame = Rect{double(i % 700), double(i % 500), 40, 20};
      // Each node has up to four children, numbered without gaps: 1 has 2 to 5, 2 has 6 to 9, 3
      // has 10 to 13. So every node except 1 has exactly one parent, and a walk from 1 meets each
      // node once. With n = 20000, node 5000 gets 19998 to 20000 and later nodes are leaves.
      for (std::size_t c = i * 4 - 2; c <= i * 4 + 1 && c <= n; ++c) a.children.push_back(c);
    }
    // Replaces the small frame the loop gave the root; it equals the `window_frame` set in
    // BM_OutlineOf20kNodes, so change both together.
    nodes_[1].frame = Rect{0, 0, 800, 600};
  }
  std::optional<Attrs> attributes(ElemId e) override {
    if (e == 0 || e >= nodes_.size()) return std::nullopt;
    // Returns a copy, strings and child list included, so a walk pays for that copy at every node
    // it asks for.
    return nodes_[e];
  }
  bool accessibility_trusted() override { return true; }
  bool screen_capture_allowed() override { return true; }
  std::vector<ElemId> ax_windows(std::int32_t) override { return {1}; }
  ElemId focused_window(std::int32_t) override { return 1; }
  ElemId main_window(std::int32_t) override { return 0; }
  ElemId focused_element(std::int32_t) override { return 0; }
  ElemId menu_bar(std::int32_t) override { return 0; }
  std::optional<std::uint32_t> window_number(ElemId) override { return 1; }
  ElemId parent(ElemId) override { return 0; }
  std::optional<nlohmann::json> get(ElemId, const std::string&) override { return std::nullopt; }
  bool settable(ElemId, const std::string&) override { return false; }
  int set(ElemId, const std::string&, const nlohmann::json&) override { return kAxFailure; }
  int action_names(ElemId, std::vector<std::string>&) override { return 0; }
  int perform(ElemId, const std::string&) override { return kAxFailure; }
  ElemId element_at_point(std::int32_t, double, double) override { return 0; }
  std::vector<WindowInfo> on_screen_windows() override { return {}; }
  std::optional<BundleInfo> app_info_of_pid(std::int32_t) override { return std::nullopt; }
  std::vector<InstalledApp> installed_apps() override { return {}; }
  base::Result<void> open_app(const std::string&) override { return base::ok(); }
  std::int32_t frontmost_pid() override { return 0; }
  void activate(std::int32_t, ElemId) override {}
  std::int32_t own_pid() override { return 0; }
  base::Result<Shot> capture(std::uint32_t) override { return base::Error("none"); }
  void post(const Event&, std::int32_t, bool) override {}
  double idle_seconds() override { return 10; }
  void show_status(const std::string&, const std::string&) override {}
  void hide_status() override {}
  void show_highlight(const Rect&) override {}
  void hide_highlight() override {}
  void on_stop(std::function<void()>) override {}
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds) override {}
  std::uint64_t unix_seconds() override { return 0; }

 private:
  std::vector<Attrs> nodes_;
};

// Counts `e` and everything below it, parent first. An id without attributes ends its branch
// uncounted. Recursion is as deep as the tree, eight levels for 20,000 nodes.
void visit(Desktop& d, ElemId e, std::size_t& n) {
  auto a = d.attributes(e);
  if (!a) return;
  ++n;
  for (ElemId c : a->children) visit(d, c, n);
}

void BM_BareWalkOf20kNodes(benchmark::State& state) {
  TreeDesktop d(20000);
  for (auto _ : state) {
    std::size_t n = 0;
    visit(d, 1, n);
    benchmark::DoNotOptimize(n);
  }
}

void BM_OutlineOf20kNodes(benchmark::State& state) {
  auto d = std::make_shared<TreeDesktop>(20000);
  set_desktop(d);
  std::size_t listed = 0;
  for (auto _ : state) {
    // A new walk for each pass, so text and elements do not pile up from one iteration to the
    // next.
    OutlineWalk w;
    w.window_frame = Rect{0, 0, 800, 600};
    w.limit = 5000;
    walk_element(*d, w, 1, 0, 0);
    listed = w.elems.size();
    benchmark::DoNotOptimize(w.text);
  }
  // How many elements the last pass collected, to be read beside the time: the bare walk always
  // visits all 20,000.
  state.counters["listed"] = static_cast<double>(listed);
}

Pixels picture(int w, int h) {
  Pixels p;
  p.width = w;
  p.height = h;
  p.rgb.resize(static_cast<std::size_t>(w) * h * 3);
  // A fixed pattern rather than random bytes, so both encoding benchmarks get the same picture in
  // every run. Byte 2049, for example, is the low byte of 14343, which is 7, xor 1, so 6.
  for (std::size_t i = 0; i < p.rgb.size(); ++i) p.rgb[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 11));
  return p;
}

void BM_ShrinkAndEncode2560x1600(benchmark::State& state) {
  Pixels p = picture(2560, 1600);
  for (auto _ : state) {
    // The 72 is also given to tjCompress2 below; the two must stay equal for the times to be
    // comparable.
    auto j = encode_scaled(p, kMaxShotSide, 72);
    benchmark::DoNotOptimize(j);
  }
}

void BM_TurboJpegEncode2560x1600(benchmark::State& state) {
  Pixels p = picture(2560, 1600);
  tjhandle tj = tjInitCompress();
  for (auto _ : state) {
    // A null buffer makes TurboJPEG allocate the output itself. It must be null again on each
    // pass, since tjFree has released the previous one.
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // Pitch 0 means rows packed without padding, which is how `picture` lays them out.
    tjCompress2(tj, p.rgb.data(), p.width, 0, p.height, TJPF_RGB, &buf, &size, TJSAMP_420, 72, TJFLAG_FASTDCT);
    benchmark::DoNotOptimize(size);
    tjFree(buf);
  }
  tjDestroy(tj);
}

// A child with piped standard input and output.
struct Child {
  pid_t pid = -1;
  int to = -1, from = -1;
  base::process::Child child;
  Child(std::vector<std::string> args, std::vector<std::string> extra_env) {
    // A child that is gone makes the write fail, not end the benchmark.
    ::signal(SIGPIPE, SIG_IGN);
    base::process::Command cmd(args.at(0));
    cmd.args(std::vector<std::string>(args.begin() + 1, args.end()));
    for (const auto& kv : extra_env) {
      // Splits at the first '=' only: "A=b=c" sets A to "b=c", and a word without '=' is set to an
      // empty value.
      auto eq = kv.find('=');
      cmd.env(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
    }
    cmd.stdin_from(base::process::Stdio::kPipe).stdout_to(base::process::Stdio::kPipe);
    auto c = base::process::spawn(cmd);
    // After a failed spawn both descriptors stay -1, so the first `round_trip` fails to write and
    // returns an empty string.
    if (!c) return;
    child = std::move(*c);
    pid = child.pid();
    // The raw descriptors now belong to this struct, and its destructor closes them.
    to = child.take_stdin_fd().release();
    from = child.take_stdout_fd().release();
  }
  ~Child() {
    ::close(to);
    ::close(from);
    if (pid > 0) {
      (void)child.kill();
      (void)child.wait_blocking();
    }
  }
  // Writes the line and reads up to the next line end (5 s at most).
  std::string round_trip(const std::string& line) {
    // An empty result is the only sign of failure; a short write counts as one. The line must
    // bring its own newline if the child answers line by line.
    if (::write(to, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    std::string got;
    // A pipe may deliver a reply in pieces, so reading goes on until a newline is seen. The time
    // limit starts afresh at each wait.
    while (got.find('\n') == std::string::npos) {
      pollfd p{from, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return {};
      char b[65536];
      ssize_t n = ::read(from, b, sizeof b);
      if (n <= 0) return {};
      got.append(b, static_cast<std::size_t>(n));
    }
    return got;
  }
};

// The test variant of the executable: the shipped one has no scripted desktop.
std::filesystem::path host() {
  const char* b = std::getenv("CORVANE_BUILD_DIR");
  return std::filesystem::path(b ? b : ".") / "corvane_host" / "corvane-host-test";
}

std::string g_reply_size_line;

void BM_HelperListAppsRoundTrip(benchmark::State& state) {
  auto script = std::filesystem::temp_directory_path() / "bench-computer-desk.json";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before the child starts.
  std::ofstream(script) << R"({"apps": [{"pid": 101, "bundle_id": "com.example.notes", "names": ["Notes"]}],
    "windows": [{"owner_pid": 101, "number": 11, "owner_name": "Notes", "bounds": [0, 0, 800, 600]}],
    "ax_windows": {"101": [1]}, "elements": {"1": {"role": "AXWindow", "title": "Doc", "window_number": 11}}})";
  Child c({host().string(), "__computer"}, {"TAVIK_COMPUTER_FAKE=" + script.string()});
  std::string reply;
  for (auto _ : state) {
    reply = c.round_trip("{\"op\":\"list_apps\",\"id\":1}\n");
    if (reply.empty()) {
      state.SkipWithError("no reply from the helper (is CORVANE_BUILD_DIR set?)");
      break;
    }
  }
  // Same byte count as the reply: 120 bytes give 119 'x' and a newline. With no reply it falls
  // back to 100 'x' and a newline.
  g_reply_size_line = std::string(reply.empty() ? 100 : reply.size() - 1, 'x') + "\n";
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}

void BM_CatEchoRoundTrip(benchmark::State& state) {
  Child c({"cat"}, {});
  // The fallback serves a run in which a filter left out the helper benchmark.
  std::string line = g_reply_size_line.empty() ? std::string(100, 'x') + "\n" : g_reply_size_line;
  for (auto _ : state) benchmark::DoNotOptimize(c.round_trip(line));
}

}  // namespace

BENCHMARK(BM_BareWalkOf20kNodes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutlineOf20kNodes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShrinkAndEncode2560x1600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurboJpegEncode2560x1600)->Unit(benchmark::kMillisecond);
// Must stay registered before the `cat` benchmark, which takes its line size from the reply
// measured here.
BENCHMARK(BM_HelperListAppsRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CatEchoRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
