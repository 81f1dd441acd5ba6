#include "link/crash.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files/read_file.h"
#include "base/home.h"
#include "base/utf8.h"

namespace corvane_link::crash {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct Reporter {
  Dsn dsn;
  std::string release, environment;
  std::optional<std::string> home;
  std::optional<fs::path> pending_dir;
};

std::once_flag g_once;
std::atomic<const Reporter*> g_reporter{nullptr};
std::mutex g_user_mu;
std::optional<std::string> g_user;

// Prepared before any signal: the pending file's path and the report's two
// halves around the signal number.
char g_pending_path[4096];
std::string* g_signal_head = nullptr;
std::string* g_signal_tail = nullptr;

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool loopback_host(std::string_view host) {
  std::string h(host);
  if (!h.empty() && h.front() == '[') return h.rfind("[::1]", 0) == 0;
  if (auto colon = h.find(':'); colon != std::string::npos) h = h.substr(0, colon);
  if (h == "localhost") return true;
  in_addr a{};
  return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::string iso_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string event_id() {
  std::string bytes = base::crypto::random_hex(16);
  return bytes;
}

json base_event(const Reporter& r, std::string_view level) {
  return json{{"event_id", event_id()}, {"timestamp", iso_now()}, {"level", std::string(level)},
              {"platform", "native"}, {"release", r.release}, {"environment", r.environment}};
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* a) {
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// Posts one event; at most kSendBound in all. Failures stay here.
void post(const Reporter& r, const std::string& body) {
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return;
  std::string url = r.dsn.store_url();
  std::string auth = fmt::format("X-Sentry-Auth: Sentry sentry_version=7, sentry_key={}, sentry_client=corvane-host/1",
                                 r.dsn.key);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, auth.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(kSendBound.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kSendBound.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
}

void send_event(const Reporter& r, json event) {
  std::optional<std::string> user;
  {
    std::lock_guard<std::mutex> l(g_user_mu);
    user = g_user;
  }
  post(r, filter_event(std::move(event), r.home, user).dump());
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Async-signal-safe: open, write, close, sigaction, raise only.
void on_fatal_signal(int sig) {
  int fd = ::open(g_pending_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    write_all(fd, g_signal_head->data(), g_signal_head->size());
    char digits[12];
    int n = 0;
    int v = sig;
    char rev[12];
    do {
      rev[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0 && n < 11);
    for (int i = 0; i < n; ++i) digits[i] = rev[n - 1 - i];
    write_all(fd, digits, static_cast<size_t>(n));
    write_all(fd, g_signal_tail->data(), g_signal_tail->size());
    ::close(fd);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void install_signal_report(const Reporter& r) {
  fs::path p = *r.pending_dir / kPendingFile;
  std::string s = p.string();
  if (s.size() >= sizeof g_pending_path) return;
  std::memcpy(g_pending_path, s.c_str(), s.size() + 1);
  // The event with a placeholder number, split around it.
  json ev = base_event(r, "fatal");
  ev["message"] = "fatal signal 0000";
  std::string text = ev.dump();
  auto at = text.find("0000");
  g_signal_head = new std::string(text.substr(0, at));
  g_signal_tail = new std::string(text.substr(at + 4));
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

// A report a fatal signal left behind at the last run goes out now.
void send_pending(const Reporter& r) {
  fs::path p = *r.pending_dir / kPendingFile;
  auto text = base::files::read_file(p, 64u << 10);
  if (!text) return;
  std::error_code ec;
  fs::remove(p, ec);
  json ev = json::parse(*text, nullptr, false);
  if (!ev.is_object()) return;
  send_event(r, std::move(ev));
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
  if (d.key.size() != 32) return std::nullopt;
  for (char c : d.key)
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return std::nullopt;
  if (d.project.empty()) return std::nullopt;
  for (char c : d.project)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  if (d.host.empty()) return std::nullopt;
  for (char c : d.host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
      return std::nullopt;
  if (d.scheme == "https") return d;
  if (d.scheme == "http" && loopback_host(d.host)) return d;
  return std::nullopt;
}

std::string clean_text(std::string_view text, const std::optional<std::string>& home) {
  std::string s;
  auto cut = text.find_first_of("?\"");
  if (cut != std::string_view::npos) s = std::string(text.substr(0, cut)) + "\u2026";
  else s = std::string(text);
  if (!home || home->size() < 2) return s;
  const std::string& h = *home;
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t at = s.find(h, i);
    if (at == std::string::npos) break;
    size_t end = at + h.size();
    bool starts = at == 0 || !is_name_char(s[at - 1]);
    bool ends = end == s.size() || !is_name_char(s[end]);
    if (starts && ends) {
      out.append(s, i, at - i);
      out += '~';
      i = end;
    } else {
      out.append(s, i, at + 1 - i);
      i = at + 1;
    }
  }
  out.append(s, i, std::string::npos);
  return out;
}

json filter_event(json event, const std::optional<std::string>& home, const std::optional<std::string>& user_id) {
  if (!event.is_object()) return event;
  event.erase("server_name");
  event.erase("breadcrumbs");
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
  if (home && home->size() >= 2)
    if (auto dbg = event.find("debug_meta"); dbg != event.end() && dbg->is_object())
      if (auto images = dbg->find("images"); images != dbg->end() && images->is_array())
        for (auto& img : *images)
          if (img.is_object() && img.contains("code_file") && img["code_file"].is_string()) {
            std::string f = img["code_file"].get<std::string>();
            std::string out;
            size_t i = 0;
            for (size_t at; (at = f.find(*home, i)) != std::string::npos; i = at + home->size())
              out += f.substr(i, at - i) + "~";
            img["code_file"] = out + f.substr(i);
          }
  return event;
}

void init(std::string dsn, std::string release, std::string environment, std::optional<fs::path> pending_dir) {
  auto parsed = parse_dsn(dsn);
  if (!parsed) return;
  std::call_once(g_once, [&] {
    auto* r = new Reporter{*parsed, std::move(release), std::move(environment), std::nullopt, pending_dir};
    if (auto h = base::user_home()) {
      std::string text = base::utf8::decode_lossy(h->string());
      if (text.size() >= 2) r->home = text;
    }
    g_reporter.store(r, std::memory_order_release);
    if (r->pending_dir) {
      send_pending(*r);
      install_signal_report(*r);
    }
  });
}

void fatal(std::string_view message) {
  const Reporter* r = g_reporter.load(std::memory_order_acquire);
  if (!r) return;
  json ev = base_event(*r, "fatal");
  ev["message"] = std::string(message);
  send_event(*r, std::move(ev));
}

void set_user(std::optional<std::string> id) {
  std::lock_guard<std::mutex> l(g_user_mu);
  g_user = std::move(id);
}

}  // namespace corvane_link::crash
