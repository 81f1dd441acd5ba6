/*
 * Sends an account's API requests and turns each outcome into a response or an Error. prepare()
 * fixes the URL, headers, token and retry budget once; send() then repeats the attempt while
 * retry_delay() asks for it, checks that the account is still current, and reports the call to the
 * hooks. A 401 can end in handle_unauthorized(), which drops the token for the whole account.
 * ClientSlot shares one HTTP client per connectivity epoch, and NetRequestLayer adds JSON reading
 * on top.
 */
#include "desktop-core/net/request.h"
#include "base/percent.h"

#include <algorithm>
#include <random>

#include <boost/url/parse.hpp>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/utf8.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/kernel/ui_event.h"
#include "desktop-core/net/server_clock.h"

namespace desktop_core::net::request {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "desktop_core::net::request";
// Error bodies are read whole; beyond this they count as unreadable.
constexpr size_t kErrorBodyCap = 1 << 20;


// Callers treat a response header that fails this test as absent; its bytes are not repaired. An
// empty value passes.
bool visible_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

std::optional<std::string> header_of(const http::Headers& h, std::string_view name) {
  for (auto& [k, v] : h)
    if (base::ascii::iequals(k, name)) return v;
  return std::nullopt;
}

// Lets an origin without a port equal one that spells out the default, such as 443 for https. Zero
// stands for a scheme without a known default.
uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : scheme == "http" ? 80 : 0; }

std::string_view stage_word(ClientStage s) {
  switch (s) {
    case ClientStage::kDev:
      return "dev";
    case ClientStage::kBeta:
      return "beta";
    default:
      return "prod";
  }
}

}  // namespace

// Route template for log lines: ids become ":id", file keys ":key", no query.
std::string route_template(std::string_view path) {
  // When neither mark is present both finds give npos, and the whole path is kept.
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  // A file key can span several segments, so it is replaced as a whole before the walk below.
  if (path.rfind("/api/app/files/", 0) == 0) return "/api/app/files/:key";
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    bool word = !seg.empty() && std::all_of(seg.begin(), seg.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
    bool digit = std::any_of(seg.begin(), seg.end(), [](char c) { return c >= '0' && c <= '9'; });
    bool all_digits = std::all_of(seg.begin(), seg.end(), [](char c) { return c >= '0' && c <= '9'; });
    // "/api/app/items/42/parts" becomes "/api/app/items/:id/parts". A segment that mixes letters
    // and digits must have at least 16 characters to count as an id, so a short word such as "v2"
    // stays readable.
    out += word && digit && (all_digits || seg.size() >= 16) ? std::string_view(":id") : seg;
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}


// --- headers ---

std::optional<std::string> clean_header_value(std::string_view text, size_t max_chars, bool keep_spaces) {
  // Yields nothing for a blank value, a zero limit or the word "unknown" in any letter case, so
  // callers can leave the header out or use their own default.
  std::string_view t = base::utf8::trim(text);
  if (t.empty() || max_chars == 0) return std::nullopt;
  std::string lower(t);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "unknown") return std::nullopt;
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < t.size() && chars < max_chars; ++chars) {
    auto c = static_cast<unsigned char>(t[i]);
    // The lead byte gives the length of a UTF-8 character, so a two-byte letter becomes one
    // underscore and counts once towards max_chars. A byte that cannot lead a character is taken
    // alone.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (c >= 0x21 && c <= 0x7e) out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back(keep_spaces ? ' ' : '_');
    else out.push_back('_');
    // The minimum stops a character cut off at the end of the text from moving the index past it.
    i += std::min(len, t.size() - i);
  }
  // Cutting at the limit can leave a space at the end: "ab cd" with a limit of 3 and spaces kept
  // gives "ab ", trimmed here to "ab".
  std::string_view done = base::utf8::trim(out);
  if (done.empty()) return std::nullopt;
  return std::string(done);
}

// A caller's id is used only when it has 1 to 64 letters, digits or hyphens after trimming;
// otherwise a fresh UUID takes its place.
std::string request_id(const std::optional<std::string>& given) {
  if (given) {
    std::string_view t = base::utf8::trim(*given);
    if (!t.empty() && t.size() <= 64 && std::all_of(t.begin(), t.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
        }))
      return std::string(t);
  }
  return base::crypto::uuid_v4();
}

// Matching is exact apart from outer spaces: "ja" gives "ja-JP", but "es-MX" and "JA" fall through
// to "en-US".
std::string accept_language(std::string_view locale) {
  std::string_view l = base::utf8::trim(locale);
  if (l == "zh" || l == "zh-CN") return "zh-CN";
  if (l == "zh-HK" || l == "zh-TW") return "zh-HK";
  if (l == "ja" || l == "ja-JP") return "ja-JP";
  if (l == "ko" || l == "ko-KR") return "ko-KR";
  if (l == "th" || l == "th-TH") return "th-TH";
  if (l == "es") return "es";
  if (l == "pt") return "pt";
  return "en-US";
}

// The server reads "Corvane/<version> (<system> <version>; <model>; build <n>)":
// the form stays, the words are this machine's.
std::string user_agent(const ClientContext& c) {
#if defined(__APPLE__)
  constexpr std::string_view kSystem = "macOS", kSystemVersion = "15.0", kModel = "Mac";
#else
  constexpr std::string_view kSystem = "Linux", kSystemVersion = "", kModel = "PC";
#endif
  // Each word falls back on its own. On Linux, version 1.2.0 and build 7 with no machine details
  // give "Corvane/1.2.0 (Linux; PC; build 7)": the empty system version adds no stray space.
  std::string system = clean_header_value(c.os_name.value_or(""), 48, true).value_or(std::string(kSystem));
  std::string version = clean_header_value(c.os_version.value_or(""), 32, false).value_or(std::string(kSystemVersion));
  if (!version.empty()) system += " " + version;
  // The comment's own separators never come from the machine's words.
  std::string model = clean_header_value(c.device_model.value_or(""), 64, true).value_or(std::string(kModel));
  for (std::string* w : {&system, &model})
    for (char& ch : *w)
      if (ch == ';' || ch == '(' || ch == ')') ch = '_';
  return fmt::format("Corvane/{} ({}; {}; build {})", clean_header_value(c.version, 32, false).value_or("1.0.0"),
                     system, model, c.build);
}

// A value with a control character other than tab is dropped whole, since a line break in it could
// start another header. Bytes from 0x80 up pass. Names are compared exactly, so callers pass them
// in lower case to replace an entry instead of adding a second one.
void insert_header(http::Headers& headers, std::string_view name, std::string value) {
  bool valid = std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
  if (!valid) return;
  for (auto& [k, v] : headers) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

http::Headers apply_headers(const ClientContext& c, const std::string& rid, std::optional<std::string_view> token,
                            const std::optional<std::string>& workspace) {
  http::Headers h;
  // A missing or blank token leaves the authorization header out, so no bare "Bearer" is sent.
  if (token) {
    std::string_view t = base::utf8::trim(*token);
    if (!t.empty()) {
      std::string value = "Bearer ";
      value += t;
      insert_header(h, "authorization", std::move(value));
      platform::wipe(value);
    }
  }
  // A value that cleaning rejected arrives here as none, and its header is omitted, not sent
  // empty.
  auto put = [&](std::string_view name, std::optional<std::string> v) {
    if (v) insert_header(h, name, std::move(*v));
  };
  if (workspace) put("x-workspace-id", clean_header_value(*workspace, 128, false));
  put("x-client-platform", clean_header_value(c.platform, 32, false));
  put("x-client-version", clean_header_value(c.version, 32, false));
  put("x-client-build", std::to_string(c.build));
  put("x-client-stage", std::string(stage_word(c.stage)));
  {
    // The channel is taken whole or not at all, apart from trimming and lower case: "Beta" is sent
    // as "beta", while "my-channel" is left out because of its hyphen.
    std::string ch(base::utf8::trim(c.channel));
    for (auto& x : ch) x = static_cast<char>(std::tolower(static_cast<unsigned char>(x)));
    bool ok = !ch.empty() && ch.size() <= 32 && std::all_of(ch.begin(), ch.end(), [](char x) {
      return (x >= 'a' && x <= 'z') || (x >= '0' && x <= '9') || x == '_';
    });
    if (ok) put("x-client-channel", ch);
  }
  std::string lang = accept_language(c.locale);
  put("x-client-locale", lang);
  put("accept-language", lang);
  if (c.region) {
    // Exactly two ASCII letters count as a region: "de" is sent as "DE", and "DEU" is left out.
    std::string r(base::utf8::trim(*c.region));
    for (auto& x : r) x = static_cast<char>(std::toupper(static_cast<unsigned char>(x)));
    if (r.size() == 2 && std::isupper(static_cast<unsigned char>(r[0])) && std::isupper(static_cast<unsigned char>(r[1])) &&
        r[0] <= 'Z' && r[1] <= 'Z')
      put("x-client-region", r);
  }
  if (c.time_zone) put("x-client-timezone", clean_header_value(*c.time_zone, 64, false));
  if (c.os_version) put("x-client-os-version", clean_header_value(*c.os_version, 32, false));
  put("x-client-device-type", std::string("desktop"));
  if (c.device_model) put("x-client-device-model", clean_header_value(*c.device_model, 64, true));
  put("x-client-install-id", base::crypto::canonical_uuid(base::utf8::trim(c.install_id)));
  put("x-request-id", rid);
  put("user-agent", user_agent(c));
  return h;
}

// --- URLs and paths ---

std::string form_encode(std::string_view text) { return base::percent::encode_form(text); }

// Checks the form only. "bytes=0-99, -500" passes, and "bytes=5" and "bytes=-" do not. Digits are
// counted but not read as numbers, so neither their size nor the order of the two ends is judged.
bool valid_range_value(std::string_view value) {
  if (!std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c <= 0x7e;
      }))
    return false;
  std::string_view v = base::utf8::trim(value);
  if (v.rfind("bytes=", 0) != 0) return false;
  v.remove_prefix(6);
  if (v.empty()) return false;
  // range-set: ( first "-" [last] | "-" suffix ) *( OWS "," OWS ... )
  size_t i = 0;
  auto digits = [&]() {
    size_t s = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    return i - s;
  };
  // Each turn reads one range and then either returns or consumes a comma. After a trailing comma
  // the next turn finds no "-" and refuses the value.
  for (;;) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t first = digits();
    if (i >= v.size() || v[i] != '-') return false;
    ++i;
    size_t last = digits();
    if (first == 0 && last == 0) return false;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    if (i == v.size()) return true;
    if (v[i] != ',') return false;
    ++i;
  }
}

// RFC 3986 dot-segment removal on the encoded path: only literal "." and ".."
// count, so an encoded "%2E%2E" or "%2F" inside an id stays inside its segment.
std::string remove_dot_segments(std::string_view in) {
  // For "/api/app/a/../b" the output reaches "/api/app/a", the ".." cuts it back to "/api/app",
  // and "/b" follows. Each turn shortens the input, so the loop ends.
  std::string out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) in.remove_prefix(3);
    else if (in.rfind("./", 0) == 0) in.remove_prefix(2);
    else if (in.rfind("/./", 0) == 0) in.remove_prefix(2);
    else if (in == "/.") in = "/";
    else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Removes the last segment with its slash. At the root there is nothing left to cut, so
      // extra ".." segments have no effect.
      size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Moves one segment together with its leading slash; the search starts at 1 so that this
      // slash is not taken for the end.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

Error insecure_origin_error() {
  return Error::validation("invalid_origin", "an origin must use https (plain http only for loopback origins)");
}

// Resolves a path against the account's origin, then checks the result, not the input, for same
// site and allowed path. Absolute references are accepted if they pass those checks. A fragment is
// not carried into the result.
Result<std::string> api_url(std::string_view origin, std::string_view path,
                            const std::vector<std::pair<std::string, std::string>>& query) {
  auto base = boost::urls::parse_absolute_uri(origin);
  if (!base) return Error::with_category(ErrorCategory::kInternal, "invalid_origin", base.error().message(), false);
  // The token and the sign-in's verifier travel with these requests: never in clear past this machine.
  if (!http::allowed_target(origin, true)) return insecure_origin_error();
  // Accepts a full URL, "//host/path", an absolute path or a relative one; the branches below
  // handle them in that order.
  auto ref = boost::urls::parse_uri_reference(path);
  if (!ref) return Error::validation("invalid_api_path", ref.error().message());
  // Resolution by hand: Boost.URL's resolve normalises percent escapes, which
  // would turn an encoded "/" inside an id into a path separator.
  std::string scheme, authority, host, res_path;
  std::optional<uint16_t> port;
  if (ref->has_scheme()) {
    scheme = ref->scheme();
    authority = ref->encoded_authority();
    host = ref->host();
    if (ref->has_port()) port = ref->port_number();
    res_path = remove_dot_segments(ref->encoded_path());
  } else {
    scheme = base->scheme();
    if (ref->has_authority()) {
      authority = ref->encoded_authority();
      host = ref->host();
      if (ref->has_port()) port = ref->port_number();
      res_path = remove_dot_segments(ref->encoded_path());
    } else {
      authority = base->encoded_authority();
      host = base->host();
      if (base->has_port()) port = base->port_number();
      std::string_view rp = ref->encoded_path();
      // An empty reference path keeps the origin's own path, which still has to pass the
      // allow-list below.
      if (rp.empty()) {
        res_path = base->encoded_path();
      } else if (rp.front() == '/') {
        res_path = remove_dot_segments(rp);
      } else {
        std::string_view bp = base->encoded_path();
        size_t cut = bp.rfind('/');
        // A relative path replaces what follows the last slash of the base: "/api/app/x" with "y"
        // gives "/api/app/y".
        std::string merged = cut == std::string_view::npos ? "/" : std::string(bp.substr(0, cut + 1));
        merged += rp;
        res_path = remove_dot_segments(merged);
      }
    }
  }
  auto lower = [](std::string v) {
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v;
  };
  uint16_t base_port = base->has_port() ? base->port_number() : default_port(lower(std::string(base->scheme())));
  uint16_t out_port = port.value_or(default_port(lower(scheme)));
  if (lower(scheme) != lower(std::string(base->scheme())) || lower(host) != lower(std::string(base->host())) ||
      out_port != base_port)
    return Error::validation("cross_origin_forbidden", "request left the account's site");
  // The test needs the path with its dot segments already removed: "/api/app/../admin/x" starts
  // with the right prefix as text but has become "/api/admin/x", and is refused.
  bool allowed = res_path.rfind("/api/app/", 0) == 0 || res_path == "/api/auth/list-sessions" ||
                 res_path == "/api/auth/revoke-session" || res_path == "/api/auth/revoke-other-sessions";
  if (!allowed) return Error::validation("invalid_api_path", "request left `/api/app/`");
  std::string out = scheme + "://" + authority + res_path;
  // Parameters follow those already in the path: "?a=1" with the pair b, 2 gives "?a=1&b=2". The
  // path's own query is kept as encoded, and only the added pairs are encoded here.
  std::string q = ref->has_query() ? std::string(ref->encoded_query()) : std::string();
  for (auto& [k, v] : query) {
    if (!q.empty()) q.push_back('&');
    q += form_encode(k);
    q.push_back('=');
    q += form_encode(v);
  }
  if (ref->has_query() || !query.empty()) out += "?" + q;
  return out;
}

// --- errors and retries ---

Error status_error(uint16_t status, std::optional<std::string> code, std::string message,
                   std::optional<uint64_t> retry_after_ms, std::optional<std::string> rid) {
  // These defaults serve statuses without a branch below, such as 400 or 422: a validation error
  // that is not worth repeating. The server's code, when there is one, replaces the default code
  // but leaves the category to the status, except for "budget_exceeded" on a 403.
  ErrorCategory cat = ErrorCategory::kValidation;
  std::string def = "bad_request";
  bool retry = false;
  bool keeps_delay = false;
  if (status == 401) cat = ErrorCategory::kAuth, def = "unauthorized";
  else if (status == 402) cat = ErrorCategory::kQuota, def = "credits_depleted";
  else if (status == 403 && code && *code == "budget_exceeded") cat = ErrorCategory::kQuota, def = *code;
  else if (status == 403) cat = ErrorCategory::kPermission, def = "forbidden";
  else if (status == 404) cat = ErrorCategory::kNotFound, def = "not_found";
  else if (status == 409) cat = ErrorCategory::kConflict, def = "conflict";
  else if (status == 429) cat = ErrorCategory::kRateLimit, def = "rate_limited", retry = true, keeps_delay = true;
  else if (status >= 500 && status <= 599) cat = ErrorCategory::kNetwork, def = "server_error", retry = true;
  else if (status >= 600) cat = ErrorCategory::kNetwork, def = "bad_request", retry = true;
  Error e = Error::with_category(cat, code.value_or(def), std::move(message), retry);
  e.http_status = status;
  // Only a 429 carries the server's delay on to the caller; for other statuses a parsed
  // Retry-After is dropped.
  if (keeps_delay) e.retry_after_ms = retry_after_ms;
  e.request_id = std::move(rid);
  return e;
}

// Reads the seconds form only; a Retry-After given as a date yields none.
std::optional<uint64_t> retry_after(const http::Headers& headers) {
  auto v = header_of(headers, "retry-after");
  if (!v || !visible_or_tab(*v)) return std::nullopt;
  std::string_view t = base::utf8::trim(*v);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  // The largest 64-bit value has 20 digits, so anything longer is refused, even when padded with
  // zeros.
  if (t.empty() || t.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so that n * 10 + d cannot wrap round to a small delay.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The wait is a doubling base plus a random share of it: 500 to 1000 ms before the first retry,
// 1000 to 2000 before the second, 2000 to 4000 before the third. The random part spreads out
// clients that failed together, and the cap at 20 keeps the shift in range.
std::chrono::milliseconds backoff_delay(uint32_t retries_made) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  double r = static_cast<double>(rng() >> 11) / static_cast<double>(uint64_t{1} << 53);
  double base = 500.0 * static_cast<double>(uint64_t{1} << std::min<uint32_t>(retries_made, 20));
  return std::chrono::milliseconds(static_cast<int64_t>(base + base * r));
}

Error decode_error_body(uint16_t status, const http::Headers& headers, std::string_view body,
                        const std::string& own_request_id) {
  std::optional<uint64_t> delay;
  // A number of seconds that would overflow as milliseconds is treated as no delay.
  if (auto s = retry_after(headers); s && *s <= UINT64_MAX / 1000) delay = *s * 1000;
  std::optional<std::string> header_id;
  if (auto h = header_of(headers, "x-request-id"); h && visible_or_tab(*h)) header_id = *h;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> body_id;
  // Parsing runs without exceptions: an empty body or an HTML error page is discarded and ends as
  // the plain "HTTP 502" kind of message.
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (!v.is_discarded() && v.is_object()) {
    auto err = v.find("error");
    if (err != v.end() && err->is_object()) {
      // "type" is consulted only when "code" is missing altogether; a code that is not a string
      // leaves the default for the status.
      if (auto c = err->find("code"); c != err->end()) {
        if (c->is_string()) code = c->get<std::string>();
      } else if (auto t = err->find("type"); t != err->end() && t->is_string()) {
        code = t->get<std::string>();
      }
      if (auto m = err->find("message"); m != err->end() && m->is_string()) message = m->get<std::string>();
      if (auto r = err->find("request_id"); r != err->end() && r->is_string()) body_id = r->get<std::string>();
    }
  }
  // Without a message from the server the error carries no request id, and logging and telemetry
  // fall back to the id made here. With one, the id comes from the body, then the header, then
  // this call's own.
  if (!message) return status_error(status, std::move(code), fmt::format("HTTP {}", status), delay, std::nullopt);
  std::optional<std::string> rid = body_id ? body_id : header_id ? header_id : std::optional<std::string>(own_request_id);
  return status_error(status, std::move(code), std::move(*message), delay, std::move(rid));
}

// --- the account's client ---

void RequestHooks::set_outcome_recorder(OutcomeRecorder recorder) {
  std::lock_guard lk(m_);
  recorder_ = std::move(recorder);
}

void RequestHooks::add_unauthorized(UnauthorizedHook hook) {
  std::lock_guard lk(m_);
  unauthorized_.push_back(std::move(hook));
}

void RequestHooks::record(const CallOutcome& outcome) const {
  // The recorder is copied under the lock and called after it is released, so a recorder that
  // calls back into these hooks does not deadlock. The copy also stays valid if another thread
  // replaces the recorder meanwhile.
  OutcomeRecorder r;
  {
    std::lock_guard lk(m_);
    r = recorder_;
  }
  if (r) r(outcome);
}

void RequestHooks::unauthorized(const std::shared_ptr<scope::AccountScope>& scope) const {
  // Same pattern as record(): a hook added during the loop is not called until the next refusal.
  std::vector<UnauthorizedHook> hooks;
  {
    std::lock_guard lk(m_);
    hooks = unauthorized_;
  }
  for (const auto& h : hooks) h(scope);
}

ClientSlot::ClientSlot(asio::any_io_executor ex, http::ClientOptions options)
    : ex_(std::move(ex)), options_(std::move(options)), client_(http::Client::make(ex_, options_)) {}

std::shared_ptr<http::Client> ClientSlot::client(uint64_t connectivity_epoch) {
  {
    // The usual case, an unchanged epoch, needs only the shared lock, so concurrent requests do
    // not wait for one another.
    std::shared_lock lk(m_);
    if (epoch_ == connectivity_epoch) return client_;
  }
  auto fresh = http::Client::make(ex_, options_);
  std::unique_lock lk(m_);
  // The new client was built without the lock, so another thread may have installed one for this
  // epoch first; then that one is returned and the fresh one discarded. Requests holding the
  // previous client keep it alive through their shared pointer.
  if (epoch_ != connectivity_epoch) {
    client_ = std::move(fresh);
    epoch_ = connectivity_epoch;
  }
  return client_;
}

// The epoch stays as it is, so the next client() call for the same epoch returns the new client.
void ClientSlot::rebuild() {
  auto fresh = http::Client::make(ex_, options_);
  std::unique_lock lk(m_);
  client_ = std::move(fresh);
}

namespace {

// After attempt() exactly one of the two is set; an HTTP error status still counts as a response.
struct Attempt {
  std::optional<http::Response> response;
  std::optional<http::Failure> failure;
};

asio::awaitable<Attempt> attempt(std::shared_ptr<http::Client> client, http::Request r) {
  Attempt a;
  auto sent = co_await client->send(std::move(r));
  if (sent) a.response.emplace(std::move(sent).value());
  else a.failure = sent.failure();
  co_return a;
}

// Drops the token once (under the token lock), lets go of what waits on it and
// tells the windows.
void handle_unauthorized(const std::shared_ptr<scope::AccountScope>& scope, const RequestHooks* hooks) {
  auto kernel = scope->kernel();
  if (!scope->drop_token(kernel->deps.clock->wall_ms() * 1'000'000)) return;  // another call handled it
  ShellIdentity who = scope->identity();
  // The token in memory is already gone, so a failed delete from the vault does not stop the rest
  // of the clean-up.
  if (auto vault = kernel->deps.secrets) (void)vault->delete_token(who.origin, who.user_id);
  // The drafts stay: they are the person's unsent text and belong to the account, not the token.
  // Uploads of staged files and turn streams cannot go on without a token: each is cancelled
  // and released, so none keeps retrying against a refusal.
  for (const auto& ws : scope->live_entries()) {
    ws->staged->clear();
    ws->turn_streams->cancel_all();
  }
  if (hooks) hooks->unauthorized(scope);
  scope->emit_next([&](uint64_t rev) { return ui_events::UiEventItem::auth_state_changed(rev, "reauth_required"); });
}

}  // namespace

namespace {

// Everything fixed before the first attempt. Built outside the coroutine: g++ 12
// mishandles some temporaries inside coroutine bodies.
struct Prepared {
  std::string own_id;
  std::string method;
  std::string route;
  http::Request base;
  uint32_t max_retries = 0;
  // Runs when the last shared pointer goes, on error returns too, and clears the token header and
  // the body held here.
  ~Prepared() {
    for (auto& kv : base.headers)
      if (kv.first == "authorization") platform::wipe(kv.second);
    if (base.body) platform::wipe(*base.body);
  }
};

Result<std::shared_ptr<Prepared>> prepare(const std::shared_ptr<scope::AccountScope>& scope, const ApiRequest& request) {
  auto p = std::make_shared<Prepared>();
  std::optional<std::string> given;
  for (const auto& kv : request.headers) {
    std::string lower = kv.first;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "x-request-id") given = kv.second;
  }
  p->own_id = request_id(given);
  auto url = api_url(scope->identity().origin, request.path, request.query);
  if (!url) return std::move(url).error();
  ClientContext ctx = scope->kernel()->client_context();
  http::Headers headers;
  // The headers are built inside the callback, while the token is on loan. When the account holds
  // none, the call ends before anything is sent.
  bool held = scope->with_token([&](std::string_view token) {
    headers = apply_headers(ctx, p->own_id, token, request.workspace_id);
  });
  if (!held)
    return Error::with_category(ErrorCategory::kAuth, "reauth_required", "account requires re-authentication", false);
  for (const auto& kv : request.headers) {
    std::string lower = kv.first;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A caller's header replaces the one set above. Names are lower-cased first because both the
    // comparison here and insert_header() are exact.
    headers.erase(std::remove_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower; }),
                  headers.end());
    insert_header(headers, lower, kv.second);
  }
  p->method = request.method;
  for (auto& c : p->method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  p->base.method = p->method;
  p->base.url = std::move(*url);
  // A body given with a GET is ignored. The content type defaults to JSON only after the caller's
  // headers are in, so theirs wins.
  if (request.body && p->method != "GET") {
    p->base.body = *request.body;
    if (!header_of(headers, "content-type")) headers.emplace_back("content-type", "application/json");
  }
  p->base.headers = std::move(headers);
  p->base.own_connection = request.expects_event_stream || request.held_open || request.carries_tokens;
  if (request.expects_event_stream) p->base.timeout = std::chrono::milliseconds(0);
  else p->base.timeout = request.timeout;
  // Only a plain GET is repeated, for at most four attempts in all. After a lost answer to a POST
  // nobody can tell whether the server acted on it, and a repeat could do the work twice.
  p->max_retries = p->method == "GET" && !request.expects_event_stream ? 3 : 0;
  p->route = route_template(request.path);
  return p;
}

// The wait before the next attempt, none when the outcome stands.
std::optional<std::chrono::milliseconds> retry_delay(const Attempt& a, uint32_t retries) {
  if (a.failure) return backoff_delay(retries);
  uint16_t st = a.response->status();
  if (st == 502 || st == 503 || st == 504) return backoff_delay(retries);
  // A 429 is repeated only when the server names a wait of at most 30 seconds: "5" waits 5000 ms,
  // while "60" or no value lets the error stand and leaves the wait to the caller.
  if (st == 429) {
    auto ra = retry_after(a.response->headers());
    if (ra && *ra <= 30) return std::chrono::milliseconds(*ra * 1000);
  }
  return std::nullopt;
}

Error transport_error(const Prepared& p, const http::Failure& f) {
  // report() recognises a timeout by this exact code, so the two strings have to change together.
  std::string code = f.kind == http::FailureKind::kTimeout ? "request_timeout" : "desktop_offline";
  Error e = Error::with_category(ErrorCategory::kNetwork, code, f.message, true);
  e.request_id = p.own_id;
  warn(kTarget, "{} {} - {} [{}]", p.method, p.route, e.code, p.own_id);
  return e;
}

Error answer_error(const Prepared& p, const http::Response& r, const std::optional<std::string>& body) {
  // A body that could not be read is decoded as empty, so the status alone decides the error.
  Error e = decode_error_body(r.status(), r.headers(), body.value_or(std::string()), p.own_id);
  warn(kTarget, "{} {} {} {} [{}]", p.method, p.route, r.status(), e.code, e.request_id.value_or(p.own_id));
  return e;
}

void log_success(const Prepared& p, uint16_t status) {
  log(LogLevel::kDebug, kTarget, "{} {} {} [{}]", p.method, p.route, status, p.own_id);
}

// Hands the finished call to the request telemetry: the time counts from before
// the first attempt, so retries and their waits are in it.
void report(const Env& env, CallOutcome& outcome, base::Clock::TimePoint started, std::optional<uint16_t> status,
            const std::optional<Error>& error) {
  if (!env.hooks) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->now() - started).count();
  outcome.duration_ms = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
  outcome.status = status;
  if (error) {
    outcome.error_code = error->code;
    outcome.timed_out = error->code == "request_timeout";
    // An error without an id leaves the outcome's own value in place, which send() fills in after
    // decoding such an answer.
    if (error->request_id) outcome.request_id = *error->request_id;
  }
  env.hooks->record(outcome);
}

}  // namespace

// The request is held by reference across every suspension, so the caller must keep it alive until
// the call completes.
asio::awaitable<Result<http::Response>> send(Env env, std::shared_ptr<scope::AccountScope> scope,
                                             const ApiRequest& request) {
  auto prepared = prepare(scope, request);
  if (!prepared) co_return std::move(prepared).error();
  std::shared_ptr<Prepared> p = *prepared;
  const auto started = env.clock->now();
  // Chosen once, before the loop: retries stay on this client even if the connectivity epoch moves
  // on in the meantime.
  auto client = env.slot->client(scope->kernel()->connectivity.get().epoch);
  uint32_t retries = 0;
  Attempt last;
  for (;;) {
    // Once an account's close has begun nothing of it goes out but its last request
    // (the revocation): a straggler or a retry would follow the revoked token.
    if (scope->cancel_token().is_cancelled() && !request.while_closing) co_return errors::account_changed();
    // Passes a copy of the prepared request, since sending consumes it and a retry needs it whole,
    // under the same request id.
    last = co_await attempt(client, p->base);
    auto delay = retry_delay(last, retries);
    if (!delay || retries >= p->max_retries) break;
    ++retries;
    // Lets go of the unread response before the wait, so it is not held while sleeping.
    last.response.reset();
    co_await env.clock->sleep(*delay);
  }
  // The account may have changed during the awaits above. A late answer is discarded here, before
  // it can feed the server clock, reach the telemetry or drop a token.
  if (!scope->is_current()) co_return errors::account_changed();
  if (last.response)
    if (auto date = header_of(last.response->headers(), "date"))
      if (auto at = parse_http_date(*date)) scope->state<ServerClock>()->observe(*at, env.clock->wall_ms());
  CallOutcome outcome;
  outcome.method = p->method;
  outcome.path = request.path;
  if (last.failure) {
    Error e = transport_error(*p, *last.failure);
    report(env, outcome, started, std::nullopt, e);
    co_return e;
  }
  uint16_t status = last.response->status();
  // Redirect statuses count as success at this level, and the body is left unread for the caller
  // to stream or read; read_json() is where a 3xx is refused.
  if (status < 400) {
    log_success(*p, status);
    outcome.request_id = p->own_id;
    report(env, outcome, started, status, std::nullopt);
    co_return std::move(*last.response);
  }
  auto text = co_await last.response->read_all(kErrorBodyCap);
  std::optional<std::string> body;
  if (text) body = std::move(text).value();
  Error e = answer_error(*p, *last.response, body);
  if (!e.request_id) outcome.request_id = p->own_id;
  report(env, outcome, started, status, e);
  // Runs after the report, and only for callers that want it: with the flag off, a 401 is returned
  // as an ordinary error and the account keeps its token.
  if (status == 401 && request.reauth_on_unauthorized) handle_unauthorized(scope, env.hooks.get());
  co_return e;
}

Error unexpected_status(uint16_t status, std::optional<std::string> request_id) {
  Error e = Error::with_category(ErrorCategory::kNetwork, "unexpected_redirect", "HTTP " + std::to_string(status), true);
  return Error::with_request_id(std::move(e), std::move(request_id));
}

asio::awaitable<Result<nlohmann::json>> read_json(http::Response& response, const std::string& rid) {
  // A redirect we do not follow stored nothing: it is no answer to read.
  if (response.status() < 200 || response.status() > 299)
    co_return unexpected_status(response.status(), rid.empty() ? std::nullopt : std::optional<std::string>(rid));
  // The limit is 64 MiB. A failed read is marked as worth retrying, whereas a complete answer that
  // is not JSON is not.
  auto text = co_await response.read_all(64 << 20);
  if (!text)
    co_return Error::with_request_id(
        Error::with_category(ErrorCategory::kNetwork, "response_read_failed", text.failure().message, true), rid);
  // An empty success, such as a 204, becomes JSON null, so callers must expect null as well as an
  // object.
  if (base::utf8::trim(text.value()).empty()) co_return nlohmann::json(nullptr);
  auto v = nlohmann::json::parse(text.value(), nullptr, false);
  if (v.is_discarded())
    co_return Error::with_category(ErrorCategory::kInternal, "invalid_json_response", "the answer is not JSON", false);
  co_return v;
}

asio::awaitable<Result<nlohmann::json>> NetRequestLayer::send(std::shared_ptr<scope::AccountScope> scope,
                                                              const ApiRequest& request) {
  auto sent = co_await request::send(env_, scope, request);
  // Error statuses have already become errors in the call above; what remains for read_json() is a
  // redirect, a broken body or the answer itself.
  if (!sent) co_return std::move(sent).error();
  co_return co_await read_json(sent.value(), "");
}

}  // namespace desktop_core::net::request
