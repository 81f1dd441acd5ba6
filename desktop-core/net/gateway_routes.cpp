/*
 * Holds the rules that need no network: which paths and methods are accepted, what class and time
 * limit a route has, which lists a write touches, and how session tokens are hidden. Paths are
 * compared piece by piece against two constant tables, and the callers pass them in decoded form
 * where spelling could differ. The token part keeps a numbered list: mask_session_tokens replaces
 * each token in an answer with `device-{n}`, and unmask_session_token later turns that number back
 * into the token. A number therefore has meaning only after the same list has masked an answer.
 */
#include "desktop-core/net/gateway_routes.h"
#include "base/percent.h"

#include <algorithm>
#include <array>

#include "base/json/depth.h"
#include "base/json/read.h"
#include "base/split.h"
#include "base/utf8.h"

namespace desktop_core::net::gateway {

namespace {

constexpr std::string_view kAppPrefix = "/api/app/";
// The paths accepted outside `/api/app/`. They must match whole, so `/api/auth/list-sessions?x=1`
// is refused.
constexpr std::array<std::string_view, 3> kSessionRoutes = {"/api/auth/list-sessions", "/api/auth/revoke-session",
                                                           "/api/auth/revoke-other-sessions"};
constexpr int kMaxAnswerDepth = 64;

// The ranges below 0x20 and from 0x7F to 0x9F: both Unicode control blocks and DEL.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool has_control(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    auto cp = base::utf8::decode_at(s, pos);
    if (!cp) {
      ++pos;  // an ill-formed byte is no control character
      continue;
    }
    if (is_control(*cp)) return true;
  }
  return false;
}

// The characters HTTP allows in a method token. A space or line break is not among them, so a
// method cannot spill into the rest of the request line.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string decoded_path(std::string_view path) {
  // The query is cut off before decoding, so an encoded `%3F` stays visible as `?` in the result:
  // `/api/app/a%3Fb?x=1` gives `/api/app/a?b`, which validate_api_path then refuses.
  size_t end = path.find_first_of("?#");
  std::string_view part = path.substr(0, end);
  std::string bytes = base::percent::decode(part);
  return base::utf8::decode_lossy(bytes);
}

// The checks run on the decoded path, but the trimmed original is returned, with its encoding and
// query. So `/api/app/a/%2e%2e/b` fails on its `..` segment although the raw text shows none, and
// `/api/app/agents/` fails on its empty last piece.
Result<std::string> validate_api_path(std::string_view path) {
  std::string trimmed(base::utf8::trim(path));
  for (auto r : kSessionRoutes)
    if (trimmed == r) return trimmed;
  if (trimmed.rfind(kAppPrefix, 0) != 0)
    return Error::validation("invalid_api_path", "api.request path must start with `/api/app/`");
  auto bad = [] {
    return Error::validation("invalid_api_path",
                             "api.request path has an empty, `.` or `..` segment, or `?`, `#`, `\\` or a control character");
  };
  std::string decoded = decoded_path(trimmed);
  if (decoded.size() < kAppPrefix.size()) return bad();
  for (auto piece : base::split(std::string_view(decoded).substr(kAppPrefix.size()), '/')) {
    if (piece.empty() || piece == "." || piece == ".." || piece.find_first_of("?#\\") != std::string_view::npos)
      return bad();
  }
  // The decoded form reveals encoded control characters such as `%0A`; the trimmed text also
  // covers the query, which the decoded form lacks.
  if (has_control(decoded) || has_control(trimmed)) return bad();
  return trimmed;
}

QueryPairs query_pairs(const std::optional<nlohmann::json>& query) {
  QueryPairs out;
  if (!query || !query->is_object()) return out;
  for (auto it = query->begin(); it != query->end(); ++it) {  // nlohmann's objects iterate in name order
    if (it->is_null()) continue;
    // Strings go out without JSON quotes, other values as their JSON text: "a" gives `a`, 5 gives
    // `5`, true gives `true`. Null values are left out, and a query that is no object yields no
    // pairs.
    out.emplace_back(it.key(), it->is_string() ? it->get<std::string>() : it->dump());
  }
  return out;
}

Result<nlohmann::json> parse_json_body(std::string_view body) {
  if (body.empty()) return nlohmann::json(nullptr);
  // Checked on the raw text before the parser runs, so an answer nested a thousand levels deep is
  // refused without being parsed.
  if (!base::json::nesting_within(body, kMaxAnswerDepth))
    return Error::with_category(ErrorCategory::kInternal, "invalid_json_response", "answer nested too deeply", false);
  // The reader's own words for what is wrong, never the JSON library's exception text.
  auto v = base::json::parse_value(body);
  if (!v) return from_base(v.error(), ErrorCategory::kInternal, "invalid_json_response");
  return std::move(*v);
}

// Any well-formed token is accepted, not just the usual verbs: ` patch ` becomes `PATCH`. One bad
// character clears the output, so `GE T` ends in the same error as an empty method.
Result<std::string> http_method(std::string_view method) {
  std::string_view t = base::utf8::trim(method);
  std::string out;
  for (char c : t) {
    if (!is_token_char(c)) {
      out.clear();
      break;
    }
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (out.empty()) return Error::validation("invalid_http_method", "unsupported method `" + std::string(method) + "`");
  return out;
}

namespace routes {

namespace {

struct Row {
  std::string_view pattern;
  RouteClass cls;
};
// The first matching row decides, so a narrower pattern must stand above a wider one that covers
// it. The array's size is written out and must be raised with each added row, or the code does not
// compile.
constexpr std::array<Row, 15> kRoutes = {{
    {"/api/app/views/inbox", RouteClass::kMessages},
    {"/api/app/sessions/*/messages/**", RouteClass::kMessages},
    {"/api/app/groups/*/messages/**", RouteClass::kMessages},
    {"/api/app/direct-conversations/*/messages/**", RouteClass::kMessages},
    {"/api/app/events", RouteClass::kMessages},
    {"/api/app/sessions/*/events", RouteClass::kMessages},
    {"/api/app/billing/status", RouteClass::kModule},
    {"/api/app/agents", RouteClass::kModule},
    {"/api/app/workspaces/*/members", RouteClass::kModule},
    {"/api/app/sessions", RouteClass::kModule},
    {"/api/app/speech/capabilities", RouteClass::kModule},
    {"/api/app/agent-marketplace", RouteClass::kCachedList},
    {"/api/app/agent-marketplace/config", RouteClass::kCachedList},
    {"/api/app/scheduled-tasks", RouteClass::kCachedList},
    {"/api/app/groups", RouteClass::kCachedList},
}};

struct Limit {
  std::string_view method;
  std::string_view pattern;
  uint32_t seconds;
};
constexpr std::array<Limit, 4> kLimits = {{
    {"POST", "/api/app/computers/*/refresh", 600},
    {"POST", "/api/app/computers/*/agents", 600},
    {"DELETE", "/api/app/computers/*/agents/*", 600},
    {"POST", "/api/app/computers/*/update", 300},
}};

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// Joins the first `n` pieces with a slash before each; `n` must not exceed the number of pieces.
// The pieces api, app, agents with n = 2 give `/api/app`.
std::string join(const std::vector<std::string_view>& pieces, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back('/');
    out.append(pieces[i]);
  }
  return out;
}

// "device-{n}", n a decimal number with an optional plus, not zero, within 64 bits.
std::optional<uint64_t> handle_number(std::string_view text) {
  constexpr std::string_view kPrefix = "device-";
  if (text.rfind(kPrefix, 0) != 0) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n = 1844674407370955161 the digit 5 still fits
    // and gives exactly UINT64_MAX, while for 6 the bound drops to 1844674407370955160 and the
    // number is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace

bool matches_pattern(std::string_view pattern, std::string_view path) {
  auto pat = base::split(pattern, '/');
  auto got = base::split(path, '/');
  size_t i = 0;
  for (; i < pat.size(); ++i) {
    if (pat[i] == "**") return true;
    if (i >= got.size()) return false;
    if (pat[i] == "*") {
      if (got[i].empty()) return false;
    } else if (pat[i] != got[i]) {
      return false;
    }
  }
  // Without `**` both sides must have the same number of pieces, so `/api/app/sessions` does not
  // match `/api/app/sessions/s1`.
  return i == got.size();
}

RouteClass route_class(std::string_view path) {
  for (const auto& r : kRoutes)
    if (matches_pattern(r.pattern, path)) return r.cls;
  return RouteClass::kOther;
}

std::optional<uint32_t> route_timeout(std::string_view method, std::string_view path) {
  for (const auto& l : kLimits)
    if (equals_ascii_nocase(method, l.method) && matches_pattern(l.pattern, path)) return l.seconds;
  return std::nullopt;
}

std::vector<std::string> affected_paths(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto s = base::split(path, '/');
  size_t k = s.size();
  std::vector<std::string> out;
  // Adds the path and each parent down to three pieces, so `/api/app` itself is not listed. A
  // write to `/api/app/scheduled-tasks/t1/run` gives that path, `/api/app/scheduled-tasks/t1` and
  // `/api/app/scheduled-tasks`; the branches below then add `/api/app/scheduled-tasks/t1/runs`.
  for (size_t n = k; n >= 3 && k >= 3; --n) out.push_back(join(s, n));
  if (k >= 5 && s[1] == "app" && s[2] == "agents" && s[4] == "resources") {
    out.push_back("/api/app/agents/" + std::string(s[3]) + "/assets");
  } else if (k == 5 && s[1] == "app" && s[2] == "scheduled-tasks" && s[4] == "run") {
    out.push_back("/api/app/scheduled-tasks/" + std::string(s[3]) + "/runs");
  } else if (k >= 4 && s[1] == "app") {
    std::string id(s[3]);
    if (s[2] == "workspaces") {
      out.push_back("/api/app/workspaces/" + id + "/invites");
      out.push_back("/api/app/workspaces/" + id + "/invite-joins");
      out.push_back("/api/app/billing/members");
    } else if (s[2] == "groups") {
      out.push_back("/api/app/views/group/" + id);
    }
  } else if (k >= 2 && s[1] == "auth") {
    out.push_back("/api/auth/list-sessions");
  }
  // The steps above can name a list twice: `/api/app/workspaces/w1/invites` comes from the loop
  // and again from the workspaces branch. The first one is kept, in order, so each list is
  // announced once.
  std::vector<std::string> unique;
  for (auto& p : out)
    if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(std::move(p));
  return unique;
}

bool is_workspaces_path(std::string_view path) {
  // The slash in the second test keeps out names that merely start alike, such as
  // `/api/app/workspaces-x`.
  return path == "/api/app/workspaces" || path.rfind("/api/app/workspaces/", 0) == 0;
}

bool names_session_tokens(std::string_view path) {
  return path == "/api/auth/list-sessions" || path == "/api/auth/revoke-session";
}

namespace {
// The account's token as the session list names it: the part before any '.'.
std::optional<std::string_view> listed_form(std::optional<std::string_view> token) {
  if (!token) return std::nullopt;
  return token->substr(0, token->find('.'));
}
}  // namespace

// Gives a token its number: its place in the list plus one. A known token, found by its digest,
// keeps its number. Since places are the numbers, removing or reordering entries would make an old
// `device-2` name another device. Search and insertion share one lock, so two callers cannot add
// the same token twice.
uint64_t ListedSessionTokens::handle_of(std::string_view token, bool own) {
  base::crypto::Digest d = base::crypto::sha256(token);
  std::lock_guard lk(m_);
  auto it = std::find_if(tokens_.begin(), tokens_.end(), [&](const Entry& e) { return e.digest == d; });
  if (it == tokens_.end()) {
    // For the account's own token only the digest is stored; token_of takes the text from the
    // caller instead.
    tokens_.push_back(Entry{d, own ? platform::SecretText() : platform::SecretText::from_view(token), own});
    return tokens_.size();
  }
  return static_cast<uint64_t>(it - tokens_.begin()) + 1;
}

std::optional<platform::SecretText> ListedSessionTokens::token_of(uint64_t n,
                                                                  std::optional<std::string_view> own_token) const {
  std::lock_guard lk(m_);
  // Zero must be refused before `n - 1` is used, as it would wrap around.
  if (n == 0 || n > tokens_.size()) return std::nullopt;
  const Entry& e = tokens_[n - 1];
  if (!e.own) return platform::SecretText::from_view(e.token.reveal());
  // The account's own: named back only while the account still holds that token.
  auto own = listed_form(own_token);
  // Once the account's token has changed, the digest no longer fits and the old number names
  // nothing.
  if (!own || base::crypto::sha256(*own) != e.digest) return std::nullopt;
  return platform::SecretText::from_view(*own);
}

nlohmann::json mask_session_tokens(ListedSessionTokens& listed, std::optional<std::string_view> own_token,
                                   nlohmann::json answer) {
  std::optional<std::string_view> own = listed_form(own_token);
  if (!answer.is_array()) return answer;
  for (auto& e : answer) {
    if (!e.is_object()) continue;
    auto t = e.find("token");
    if (t == e.end() || !t->is_string()) continue;
    std::string& token = t->get_ref<std::string&>();
    // Compared in the shortened form: an account token `abc.def` marks the listed token `abc` as
    // current. This and the numbering must come before the wipe, since both read the token.
    bool current = own && token == *own;
    uint64_t handle = listed.handle_of(token, current);
    // Wiped in place first, because assigning a new value alone would free the old string with its
    // bytes still in memory.
    platform::wipe(token);
    *t = "device-" + std::to_string(handle);
    e["current"] = current;
  }
  return answer;
}

Result<nlohmann::json> unmask_session_token(const ListedSessionTokens& listed, const std::optional<nlohmann::json>& body,
                                            std::optional<std::string_view> own_token) {
  // Each failure gives this same error, whether the body, the text or the number is at fault.
  auto unknown = [] { return Error::validation("unknown_device", "no listed device has this number"); };
  if (!body || !body->is_object()) return unknown();
  auto t = body->find("token");
  if (t == body->end() || !t->is_string()) return unknown();
  auto n = handle_number(t->get_ref<const std::string&>());
  if (!n) return unknown();
  auto token = listed.token_of(*n, own_token);
  if (!token) return unknown();
  // Builds a new body with the token alone, so other fields the window sent are not passed on.
  return nlohmann::json{{"token", token->reveal()}};
}

}  // namespace routes
}  // namespace desktop_core::net::gateway
