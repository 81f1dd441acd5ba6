/*
 * Reports fatal errors and crashes to a Sentry service along two paths that share one Reporter
 * made by init. fatal builds an event and sends it at once on the calling thread. A fatal signal
 * only writes plain lines to a pending file, and the next init reads and removes that file, then
 * names the frames and sends the event on a separate thread. Both paths pass filter_event, which
 * shortens texts and hides the home folder. Until init has run with a usable dsn, fatal does
 * nothing and no handler is set.
 */
#include "product/crash.h"

#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <vector>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/stacktrace/frame.hpp>
#include <boost/stacktrace/safe_dump_to.hpp>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/home.h"
#include "base/http/client.h"
#include "base/no_proxy.h"
#include "base/signal_stack.h"
#include "base/utf8.h"

namespace product::crash {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Filled once by init, then never changed or freed, so the sender thread and callers of fatal read
// it without a lock. home is absent when unknown or shorter than two bytes, and without
// pending_dir no signal is reported.
struct Reporter {
  Dsn dsn;
  std::string release, environment;
  std::optional<std::string> home;
  std::optional<fs::path> pending_dir;
};

std::once_flag g_once;
// Null until a Reporter is complete. The release store in init pairs with the acquire load in
// fatal, so a thread that sees the pointer also sees the finished fields.
std::atomic<const Reporter*> g_reporter{nullptr};
// Guards g_user, which can change at any time, unlike the Reporter.
std::mutex g_user_mu;
std::optional<std::string> g_user;

// Prepared before any signal: the pending file's path and the lines the
// handler writes first (the run's release and environment, the loaded modules).
char g_pending_path[4096];
// Allocated before the handlers are installed and never freed, because the handler uses it without
// a null check and must not allocate.
std::string* g_signal_head = nullptr;
// The handler's own room: frames and the stack it runs on, so a stack
// overflow is reported too.
constexpr std::size_t kMaxFrames = 128;
void* g_frames[kMaxFrames];
std::atomic<bool> g_in_handler{false};

// Tells whether a byte beside a home path continues a name. Bytes from 0x80 up count too, so a
// UTF-8 letter next to the path prevents a match. The casts matter: isalnum is undefined for
// negative values.
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// `host` as a report address names it: "name", "name:port", "[v6]" or "[v6]:port".
bool loopback_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    // Cut after the bracket, so the colons inside an IPv6 address are not taken for the start of a
    // port.
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    return base::no_proxy::loopback(host.substr(0, close + 1));
  }
  return base::no_proxy::loopback(host.substr(0, host.find(':')));
}

std::string iso_time(std::time_t t) {
  // gmtime_r fills this local record rather than shared storage, since the sender thread and fatal
  // may format times at once.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string iso_now() { return iso_time(static_cast<std::time_t>(base::Clock::system()->wall_ms() / 1000)); }

std::string event_id() {
  std::string bytes = base::crypto::random_hex(16);
  return bytes;
}

json base_event(const Reporter& r, std::string_view level) {
  return json{{"event_id", event_id()}, {"timestamp", iso_now()}, {"level", std::string(level)},
              {"platform", "native"}, {"release", r.release}, {"environment", r.environment}};
}

// Posts one event; at most kSendBound in all. Failures stay here.
void post(const Reporter& r, const std::string& body) {
  base::http::Request req;
  req.method = "POST";
  req.url = r.dsn.store_url();
  req.headers = {{"Content-Type", "application/json"},
                 {"X-Sentry-Auth",
                  fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client=corvane-host/1", r.dsn.key)}};
  req.body = body;
  req.connect_timeout_ms = static_cast<long>(kSendBound.count());
  req.total_timeout_ms = static_cast<long>(kSendBound.count());
  // The answer is never read; a long one is cut off.
  req.max_body = 64u << 10;
  base::http::perform(req);
}

void send_event(const Reporter& r, json event) {
  std::optional<std::string> user;
  {
    // The id is copied in this short block, so the lock is not held during the send and set_user
    // never waits for the network.
    std::lock_guard<std::mutex> l(g_user_mu);
    user = g_user;
  }
  post(r, filter_event(std::move(event), r.home, user).dump());
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    // A write may be interrupted or take only some of the bytes, so the loop goes on from where it
    // stopped. Any other failure drops the rest; the handler has no one to tell.
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Text of numbers without the C library's formatting (not async-signal-safe).
struct Line {
  // Each writer stops at the end of the buffer, so a line that is too long is cut, not written
  // past the end. The handler's lines stay well below that: "address " with a 64-bit value takes
  // 26 bytes.
  char buf[160];
  std::size_t n = 0;
  void text(const char* s) {
    while (*s && n < sizeof buf) buf[n++] = *s++;
  }
  void dec(unsigned long long v) {
    char rev[24];
    int k = 0;
    // Digits come out last first, so 42 fills rev with '2', '4' and is copied backwards. Testing
    // at the end makes 0 give "0". The largest 64-bit value has 20 digits, which fit.
    do {
      rev[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    while (k > 0 && n < sizeof buf) buf[n++] = rev[--k];
  }
  void hex(std::uintptr_t v) {
    text("0x");
    // Writes every digit with its leading zeros: on 64 bits, shift runs from 60 down to 0, and
    // 0x2a becomes 0x000000000000002a.
    for (int shift = static_cast<int>(sizeof v * 8) - 4; shift >= 0; shift -= 4)
      if (n < sizeof buf) buf[n++] = "0123456789abcdef"[(v >> shift) & 0xf];
  }
  void put(int fd) {
    if (n < sizeof buf) buf[n++] = '\n';
    write_all(fd, buf, n);
    n = 0;
  }
};

// The address of the instruction the signal hit, from the saved registers, or 0 when it is not
// known. read_pending_event uses it to tell the handler's own frames from those of the crash.
std::uintptr_t faulting_pc(void* uctx) {
#if defined(__x86_64__)
  return uctx ? static_cast<std::uintptr_t>(static_cast<ucontext_t*>(uctx)->uc_mcontext.gregs[REG_RIP]) : 0;
#elif defined(__aarch64__)
  return uctx ? static_cast<std::uintptr_t>(static_cast<ucontext_t*>(uctx)->uc_mcontext.pc) : 0;
#else
  (void)uctx;
  return 0;
#endif
}

// Async-signal-safe: the raw facts of the crash (time, signal, address, the
// crashing thread's frames as addresses) as lines in the pending file; they
// are read, symbolized and sent at the next start.
void on_fatal_signal(int sig, siginfo_t* info, void* uctx) {
  // The flag is never reset, so a second fatal signal goes straight to the default action and does
  // not truncate the report of the first.
  if (!g_in_handler.exchange(true)) {
    // Raw, not the file layer: inside a fatal-signal handler only the system call itself is safe.
    int fd = ::open(g_pending_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The prepared head has to come first, as the reader refuses a file that does not begin with
      // its first line.
      write_all(fd, g_signal_head->data(), g_signal_head->size());
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      Line l;
      l.text("time ");
      l.dec(static_cast<unsigned long long>(now.tv_sec));
      l.put(fd);
      l.text("signal ");
      l.dec(static_cast<unsigned long long>(sig));
      l.put(fd);
      l.text("code ");
      // si_code can be negative, and dec takes no sign: -6 is written as 4294967290, which the
      // reader's cast to int turns back into -6.
      l.dec(static_cast<unsigned long long>(info ? static_cast<unsigned>(info->si_code) : 0u));
      l.put(fd);
      l.text("address ");
      l.hex(info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
      l.put(fd);
      l.text("pc ");
      l.hex(faulting_pc(uctx));
      l.put(fd);
      l.text("thread ");
      l.dec(static_cast<unsigned long long>(::syscall(SYS_gettid)));
      l.put(fd);
      // Only addresses are stored. Finding names for them allocates memory, which is left to the
      // next start.
      std::size_t count = boost::stacktrace::safe_dump_to(0, g_frames, sizeof g_frames);
      for (std::size_t i = 0; i < count && i < kMaxFrames; ++i) {
        l.text("frame ");
        l.hex(reinterpret_cast<std::uintptr_t>(g_frames[i]));
        l.put(fd);
      }
      // Written last, so its absence shows that the handler did not get through; the event is then
      // marked incomplete.
      l.text("end");
      l.put(fd);
      ::close(fd);
    }
  }
  // The signal is blocked while its handler runs, so the raise takes effect on return. The process
  // then ends by the default action, and its parent sees the real signal.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

// base is the address of the lowest loaded segment and size reaches to the end of the highest, so
// an address belongs to the module when its distance from base is below size.
struct Module {
  std::uintptr_t base = 0, size = 0;
  std::string path;
};

// The modules of this process as they are loaded now.
std::vector<Module> loaded_modules() {
  std::vector<Module> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* user) {
        auto* mods = static_cast<std::vector<Module>*>(user);
        // Spans all loadable segments: with one from 0 to 0x1000 and one from 0x3000 to 0x4500, lo
        // is 0 and hi is 0x4500. With none, lo stays above hi and the object is skipped.
        std::uintptr_t lo = UINTPTR_MAX, hi = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          lo = std::min<std::uintptr_t>(lo, ph.p_vaddr);
          hi = std::max<std::uintptr_t>(hi, ph.p_vaddr + ph.p_memsz);
        }
        if (lo >= hi) return 0;
        std::string path = info->dlpi_name ? info->dlpi_name : "";
        // The main program is listed without a name. Its real path is needed, because modules of
        // two runs are matched by path.
        if (path.empty()) {
          path = base::files::read_link("/proc/self/exe").value_or(fs::path()).string();
        }
        mods->push_back({info->dlpi_addr + lo, hi - lo, path});
        return 0;
      },
      &out);
  return out;
}

// Needs pending_dir to be set. All that the handler reads is prepared before the first sigaction,
// since a signal may arrive right after it.
void install_signal_report(const Reporter& r) {
  fs::path p = *r.pending_dir / kPendingFile;
  std::string s = p.string();
  // A path that does not fit with its closing zero means no handlers at all, rather than a report
  // written to a shortened path.
  if (s.size() >= sizeof g_pending_path) return;
  std::memcpy(g_pending_path, s.c_str(), s.size() + 1);
  std::string head = "corvane-crash 1\n";
  // Values are written as JSON strings, so a line break inside one is escaped and each entry stays
  // on its own line.
  head += "release " + json(r.release).dump() + "\n";
  head += "environment " + json(r.environment).dump() + "\n";
  for (const auto& m : loaded_modules())
    head += fmt::format("module {:#x} {:#x} {}\n", m.base, m.size, json(m.path).dump());
  g_signal_head = new std::string(std::move(head));
  // Warm the unwinder: its first use may load and allocate, which a handler must not.
  (void)boost::stacktrace::safe_dump_to(0, g_frames, sizeof g_frames);
  base::ensure_signal_stack();
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  // SA_ONSTACK uses the thread's alternate stack, the only room left after a stack overflow.
  // SA_RESETHAND restores the default action on entry, so the same fault inside the handler ends
  // the process instead of entering it again.
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

// The whole text must be "0x" and hex digits: "0x2a" gives 42, while "2a", "0x", "0x2g" and a
// value too wide for an address give nothing.
std::optional<std::uintptr_t> read_hex(std::string_view v) {
  if (v.substr(0, 2) != "0x") return std::nullopt;
  v.remove_prefix(2);
  std::uintptr_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 16);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// One frame of the crashed run, found again in this process when the same
// module is loaded here (the same file at the same size), and named there.
json symbolized_frame(std::uintptr_t addr, bool return_address, const std::vector<Module>& then,
                      const std::vector<Module>& now) {
  json f{{"instruction_addr", fmt::format("{:#x}", addr)}};
  const Module* m = nullptr;
  for (const auto& c : then)
    if (addr >= c.base && addr - c.base < c.size) m = &c;
  // An address outside all modules of that run is still reported, as a bare number.
  if (!m) return f;
  // The offset carries over between runs although modules load at other addresses. An address
  // 0x1234 with the module then at 0x1000 has offset 0x234; with the module now at 0x5000, the
  // lookup is at 0x5234, or 0x5233 for a return address.
  std::uintptr_t offset = addr - m->base;
  f["package"] = m->path;
  f["image_addr"] = fmt::format("{:#x}", m->base);
  for (const auto& c : now) {
    // The size stands in for a check that the file is unchanged; after an update that alters it,
    // the frame keeps its address and package but gets no name.
    if (c.path != m->path || c.size != m->size) continue;
    // A return address points after its call: look up the call's own line.
    boost::stacktrace::frame here(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(
        c.base + offset - (return_address ? 1 : 0)));
    std::string name = here.name();
    if (!name.empty()) f["function"] = name;
    std::string file = here.source_file();
    if (!file.empty()) {
      f["filename"] = file;
      f["lineno"] = here.source_line();
    }
    break;
  }
  return f;
}

// The pending file of the last run as an event: its own time, signal, address
// and stack (innermost frame last), or nothing when it is not one.
std::optional<json> read_pending_event(std::string_view text) {
  std::optional<std::string> release, environment;
  std::optional<long long> time;
  std::optional<int> sig, code;
  std::optional<std::uintptr_t> address, pc;
  std::optional<long long> thread;
  std::vector<Module> then;
  std::vector<std::uintptr_t> frames;
  bool complete = false, first = true;
  // After the first line, keys may come in any order, and unknown ones and bad values are passed
  // over. A file cut off midway thus still gives an event once its time and signal lines are
  // there.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (first) {
      if (line != "corvane-crash 1") return std::nullopt;
      first = false;
      continue;
    }
    auto sp = line.find(' ');
    std::string_view key = line.substr(0, sp);
    std::string_view val = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    auto number = [&]() -> std::optional<long long> {
      long long v = 0;
      auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), v);
      if (ec != std::errc() || p != val.data() + val.size()) return std::nullopt;
      return v;
    };
    auto text_value = [&]() -> std::optional<std::string> {
      // Parsing without exceptions turns broken JSON into a value that is not a string, so the
      // check below covers both cases.
      json j = json::parse(val, nullptr, false);
      if (!j.is_string()) return std::nullopt;
      return j.get<std::string>();
    };
    if (key == "release") release = text_value();
    else if (key == "environment") environment = text_value();
    else if (key == "time") time = number();
    else if (key == "signal") { if (auto v = number()) sig = static_cast<int>(*v); }
    else if (key == "code") { if (auto v = number()) code = static_cast<int>(*v); }
    else if (key == "address") address = read_hex(val);
    else if (key == "pc") pc = read_hex(val);
    else if (key == "thread") thread = number();
    else if (key == "frame") { if (auto v = read_hex(val); v && frames.size() < kMaxFrames) frames.push_back(*v); }
    else if (key == "end") complete = true;
    else if (key == "module" && then.size() < 4096) {
      // The fields are base, size and path. Only the first two spaces separate them, as the path
      // comes last and may hold spaces itself.
      auto sp1 = val.find(' ');
      auto sp2 = sp1 == std::string_view::npos ? sp1 : val.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos) continue;
      auto b = read_hex(val.substr(0, sp1));
      auto n = read_hex(val.substr(sp1 + 1, sp2 - sp1 - 1));
      json path = json::parse(val.substr(sp2 + 1), nullptr, false);
      if (b && n && path.is_string()) then.push_back({*b, *n, path.get<std::string>()});
    }
  }
  // Without these two there is nothing to report; all other fields have a fallback or are left
  // out.
  if (!sig || !time) return std::nullopt;
  // The frames of the handler itself come first; the crash starts at the faulting pc.
  std::size_t start = 0;
  // With frames A, B, P, C and a pc of P, start becomes 2 and the handler's A and B are dropped.
  // When the pc is unknown or not among the frames, all of them stay.
  if (pc && *pc)
    for (std::size_t i = 0; i < frames.size(); ++i)
      if (frames[i] == *pc) {
        start = i;
        break;
      }
  auto now = loaded_modules();
  json list = json::array();
  // Goes from the outermost frame down to start. The comparison comes before the decrement, so the
  // unsigned index cannot wrap: with 4 frames and start 2, it takes 3 and then 2. The frame at
  // start is the fault itself, the others are return addresses.
  for (std::size_t i = frames.size(); i-- > start;) list.push_back(symbolized_frame(frames[i], i != start, then, now));
  // Gives the name without its prefix, "SEGV" for SIGSEGV, and null for a number it does not know.
  const char* abbrev = sigabbrev_np(*sig);
  std::string name = abbrev ? std::string("SIG") + abbrev : fmt::format("signal {}", *sig);
  // Only a fault has an address; a signal sent by a process carries its sender there.
  bool fault = code && *code > 0;
  std::string where = fault && address ? fmt::format(" at {:#x}", *address) : std::string();
  json ev{{"event_id", event_id()}, {"timestamp", iso_time(static_cast<std::time_t>(*time))}, {"level", "fatal"},
          {"platform", "native"}, {"release", release.value_or("")}, {"environment", environment.value_or("")},
          {"message", fmt::format("fatal signal {} ({}){}", *sig, name, where)}};
  json exc{{"type", name},
           {"value", fmt::format("fatal signal {}{}", *sig, where)},
           {"mechanism",
            {{"type", "signalhandler"},
             {"handled", false},
             {"meta", {{"signal", {{"number", *sig}, {"code", code.value_or(0)}, {"name", name}}}}}}},
           {"stacktrace", {{"frames", std::move(list)}}}};
  if (thread) exc["thread_id"] = *thread;
  if (!complete) exc["stacktrace"]["incomplete"] = true;
  ev["exception"] = {{"values", json::array({std::move(exc)})}};
  json images = json::array();
  // These are the modules of the crashed run, not those loaded now, because the frame addresses in
  // the event belong to that run.
  for (const auto& m : then)
    images.push_back({{"type", "elf"}, {"code_file", m.path}, {"image_addr", fmt::format("{:#x}", m.base)},
                      {"image_size", m.size}});
  ev["debug_meta"] = {{"images", std::move(images)}};
  return ev;
}

// The thread sending the last run's report, and the process that started it.
std::thread* g_sender = nullptr;
pid_t g_sender_pid = 0;

void join_sender() {
  // Exit handlers also run in a forked child, which has a copy of g_sender but not the thread. The
  // process id keeps such a child from joining it.
  if (g_sender && g_sender_pid == ::getpid() && g_sender->joinable()) g_sender->join();
}

void send_pending_text(const Reporter& r, const std::string& text) {
  // An exception that leaves a thread's function ends the process, so a report that cannot be read
  // or sent is dropped here.
  try {
    if (auto ev = read_pending_event(text)) send_event(r, std::move(*ev));
  } catch (...) {
  }
}

// A report a fatal signal left behind at the last run goes out now, beside the
// start: naming its frames reads every module's debug information (seconds for
// a large binary) and the send may wait for the service. Exit waits for it.
void send_pending(const Reporter& r) {
  fs::path p = *r.pending_dir / kPendingFile;
  // Reads at most 1 MiB. The file is removed before any sending, so a report that fails to go out,
  // or that brings down this process, is not tried again at each start.
  auto text = base::files::read_stored_file(p, 1u << 20);
  if (!text) return;
  (void)base::files::remove_path(p);
  try {
    // The thread gets its own copy of the text, as the local one ends with this call, while r
    // lives as long as the process. The thread object is never deleted: destroying it before a
    // join would end the process.
    g_sender = new std::thread([&r, t = *text] { send_pending_text(r, t); });
    g_sender_pid = ::getpid();
    std::atexit(join_sender);
  } catch (const std::system_error&) {
    // Reached when no thread can be started; the start then waits for the send.
    send_pending_text(r, *text);
  }
}

}  // namespace

std::string Dsn::store_url() const { return fmt::format("{}://{}/api/{}/store/", scheme, host, project); }

std::optional<Dsn> parse_dsn(std::string_view text) {
  Dsn d;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  d.scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  d.key = std::string(rest.substr(0, at));
  rest.remove_prefix(at + 1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  d.host = std::string(rest.substr(0, slash));
  d.project = std::string(rest.substr(slash + 1));
  // The key must be exactly 32 hex digits, with letters in lower case.
  if (d.key.size() != 32) return std::nullopt;
  for (char c : d.key)
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return std::nullopt;
  if (d.project.empty()) return std::nullopt;
  // Only digits pass, so a project with a further slash or a query after it is refused.
  for (char c : d.project)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  if (d.host.empty()) return std::nullopt;
  // Leaves no room for a second "@" or a space, either of which could change what the finished
  // address means.
  for (char c : d.host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
      return std::nullopt;
  if (d.scheme == "https") return d;
  // Plain http is accepted for this machine alone, where the key does not cross a network.
  if (d.scheme == "http" && loopback_host(d.host)) return d;
  return std::nullopt;
}

std::string clean_text(std::string_view text, const std::optional<std::string>& home) {
  std::string s;
  // Everything from the first question mark or double quote on gives way to an ellipsis: "get
  // a?b=1" becomes "get a" and the ellipsis. This comes before the home is looked for.
  auto cut = text.find_first_of("?\"");
  if (cut != std::string_view::npos) s = std::string(text.substr(0, cut)) + "\u2026";
  else s = std::string(text);
  // A home of "/" would match at every slash, so one that short is not replaced.
  if (!home || home->size() < 2) return s;
  const std::string& h = *home;
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t at = s.find(h, i);
    if (at == std::string::npos) break;
    size_t end = at + h.size();
    // Both neighbours must end the name. With home "/home/u", "/home/u/x" becomes "~/x", while
    // "/home/u2" stays as it is.
    bool starts = at == 0 || !is_name_char(s[at - 1]);
    bool ends = end == s.size() || !is_name_char(s[end]);
    if (starts && ends) {
      out.append(s, i, at - i);
      out += '~';
      i = end;
    } else {
      // Moves on by one byte only, not by the whole match, so a home path that begins inside the
      // rejected one is still found.
      out.append(s, i, at + 1 - i);
      i = at + 1;
    }
  }
  out.append(s, i, std::string::npos);
  return out;
}

// Works on a copy and looks only at the fields named here; each is checked for its type first, so
// an event of another shape passes through without an exception. A caller that adds a field with
// free text or a path has to add it here as well.
json filter_event(json event, const std::optional<std::string>& home, const std::optional<std::string>& user_id) {
  if (!event.is_object()) return event;
  event.erase("server_name");
  event.erase("breadcrumbs");
  // Replaces the whole user entry, so nothing but the id can remain in it.
  if (user_id) event["user"] = json{{"id", *user_id}};
  else event.erase("user");
  if (auto m = event.find("message"); m != event.end()) {
    if (m->is_string()) *m = clean_text(m->get<std::string>(), home);
    else if (m->is_object() && m->contains("formatted") && (*m)["formatted"].is_string())
      (*m)["formatted"] = clean_text((*m)["formatted"].get<std::string>(), home);
  }
  if (auto ex = event.find("exception"); ex != event.end() && ex->is_object())
    if (auto values = ex->find("values"); values != ex->end() && values->is_array())
      for (auto& v : *values)
        if (v.is_object() && v.contains("value") && v["value"].is_string())
          v["value"] = clean_text(v["value"].get<std::string>(), home);
  if (!home || home->size() < 2) return event;
  // Paths of modules and sources: every occurrence of the home becomes "~".
  auto scrub = [&](json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return;
    std::string f = obj[key].get<std::string>();
    std::string out;
    size_t i = 0;
    // Copies the text before each match and adds "~", then goes on after the match; the line below
    // appends what is left.
    for (size_t at; (at = f.find(*home, i)) != std::string::npos; i = at + home->size()) out += f.substr(i, at - i) + "~";
    obj[key] = out + f.substr(i);
  };
  if (auto dbg = event.find("debug_meta"); dbg != event.end() && dbg->is_object())
    if (auto images = dbg->find("images"); images != dbg->end() && images->is_array())
      for (auto& img : *images) scrub(img, "code_file");
  if (auto ex = event.find("exception"); ex != event.end() && ex->is_object())
    if (auto values = ex->find("values"); values != ex->end() && values->is_array())
      for (auto& v : *values)
        if (v.is_object() && v.contains("stacktrace") && v["stacktrace"].is_object() &&
            v["stacktrace"].contains("frames") && v["stacktrace"]["frames"].is_array())
          for (auto& f : v["stacktrace"]["frames"]) {
            scrub(f, "package");
            scrub(f, "filename");
          }
  return event;
}

void init(std::string dsn, std::string release, std::string environment, std::optional<fs::path> pending_dir) {
  auto parsed = parse_dsn(dsn);
  // Leaves before the once-flag is used, so a later call with a good dsn can still set up
  // reporting.
  if (!parsed) return;
  // Only the first call with a good dsn counts; the values of later ones are ignored.
  std::call_once(g_once, [&] {
    auto* r = new Reporter{*parsed, std::move(release), std::move(environment), std::nullopt, pending_dir};
    if (auto h = base::user_home()) {
      std::string text = base::utf8::decode_lossy(h->string());
      if (text.size() >= 2) r->home = text;
    }
    g_reporter.store(r, std::memory_order_release);
    if (r->pending_dir) {
      // The old report is read and removed before the handlers are set, since a crash right after
      // that would truncate the file and lose it.
      send_pending(*r);
      install_signal_report(*r);
    }
  });
}

// Returns only after the send has finished or failed, so a caller about to exit loses nothing by
// exiting next.
void fatal(std::string_view message) {
  const Reporter* r = g_reporter.load(std::memory_order_acquire);
  if (!r) return;
  json ev = base_event(*r, "fatal");
  ev["message"] = std::string(message);
  send_event(*r, std::move(ev));
}

// Applies to events sent from now on, those of the sender thread included; an absent id removes
// the user from them.
void set_user(std::optional<std::string> id) {
  std::lock_guard<std::mutex> l(g_user_mu);
  g_user = std::move(id);
}

}  // namespace product::crash
