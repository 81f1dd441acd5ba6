/*
 * Builds the link URLs for a workspace, picks the one to use, and reads what the daemon's status
 * and the server's computer list say about them. The URL list made by hub_link_url is the shared
 * vocabulary: choose_link_url accepts a server's URL only if it is in that list, and read_link
 * matches reported hubs against a list its caller passes in. Identifiers are checked before they
 * are put into a URL or request path. Input from the daemon or server is type-checked field by
 * field, so a malformed entry is skipped or reported instead of throwing.
 */
#include "desktop-core/host_control/links.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/json/depth.h"
#include "desktop-core/modules/data_modules.h"
#include "desktop-core/kernel/path_segment.h"
#include "product/brand.h"
#include "product/origins.h"
#include "platform/file_vault.h"

namespace desktop_core::host_control {

using json = nlohmann::json;

namespace {

// 4 MiB, or 4194304 bytes; a body of exactly that size still passes.
constexpr std::size_t kComputersBound = 4u << 20;
constexpr std::size_t kComputersDepth = 32;

bool id_ok(std::string_view id) { return modules::well_formed_id(id); }

Error validation(std::string code, std::string message) { return Error::validation(std::move(code), std::move(message)); }

}  // namespace

bool same_hub_url(std::string_view a, std::string_view b) {
  auto strip_slashes = [](std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  return strip_slashes(a) == strip_slashes(b);
}

Result<void> validate_workspace_id(std::string_view id) { return modules::check_workspace_id(id); }

Result<void> validate_computer_id(std::string_view id) {
  if (!id_ok(id)) return validation("invalid_computer_id", "invalid computer identifier");
  return Result<void>();
}

Result<std::vector<std::string>> hub_link_url(std::string_view origin, std::string_view workspace_id) {
  // The id goes into the path below without being encoded, so it has to pass the id rule first.
  if (auto v = validate_workspace_id(workspace_id); !v.ok()) return v.error();
  std::vector<std::string> out;
  // The order of the result matters to choose_link_url: all paths of the first origin come first,
  // then those of the next. With two paths, indexes 0 and 1 belong to the first origin, 2 and 3 to
  // the second.
  for (const auto& o : product::origin_aliases(platform::normalize_origin(origin))) {
    auto parsed = boost::urls::parse_absolute_uri(o);
    if (!parsed) return validation("invalid_origin", parsed.error().message());
    for (auto prefix : product::kHubLinkPaths) {
      boost::urls::url u(*parsed);
      u.remove_query();
      u.remove_fragment();
      // This replaces the path the origin had, and query and fragment are already gone, so only
      // the origin's scheme and authority carry over.
      u.set_encoded_path(std::string(prefix) + "/" + std::string(workspace_id));
      out.emplace_back(u.buffer());
    }
  }
  return out;
}

Result<std::string> choose_link_url(const std::optional<std::string>& server_url, std::string_view origin,
                                    std::string_view workspace_id) {
  auto urls = hub_link_url(origin, workspace_id);
  if (!urls.ok()) return urls.error();
  // Index 0 is the first origin with the first link path.
  if (!server_url) return (*urls)[0];
  auto parsed = boost::urls::parse_absolute_uri(*server_url);
  if (!parsed) return validation("invalid_hub_url", "malformed hub URL");
  std::string_view text = parsed->buffer();
  // The comparison is exact, so even a trailing slash makes a mismatch. A match at index 3 returns
  // entry 3 % 2 = 1, the same path form on the first origin. This relies on there being two link
  // paths per origin; another number would need a different modulus.
  for (std::size_t i = 0; i < urls->size(); ++i)
    if ((*urls)[i] == text) return (*urls)[i % 2];
  return Error::with_category(ErrorCategory::kPermission, "hub_url_mismatch",
                              "server-supplied computer link URL does not match this origin and workspace", false);
}

LinkReading read_link(const json& status, const std::vector<std::string>& urls) {
  LinkReading best;
  if (!status.is_object()) return best;
  auto hubs = status.find("hubs");
  if (hubs == status.end() || !hubs->is_array()) return best;
  for (const auto& h : *hubs) {
    if (!h.is_object()) continue;
    auto u = h.find("url");
    if (u == h.end() || !u->is_string()) continue;
    const std::string& url = u->get_ref<const std::string&>();
    bool match = false;
    for (const auto& c : urls)
      if (same_hub_url(c, url)) {
        match = true;
        break;
      }
    if (!match) continue;
    // A matching hub with a missing, non-text or unknown status still counts as linked, since its
    // presence in the list shows the link is there.
    LinkReading r{LinkState::kLinked, std::nullopt};
    auto st = h.find("status");
    if (st != h.end() && st->is_string()) {
      const std::string& t = st->get_ref<const std::string&>();
      if (t == "connected") r.state = LinkState::kConnected;
      else if (t.starts_with("unauthorized") || t.starts_with("refused")) r = {LinkState::kRefused, t};
      else if (t.starts_with("error")) r.problem = t;
    }
    // Of two hubs as good, the one without a failure: an alias still trying is no error.
    if (r.state > best.state || (r.state == best.state && best.problem && !r.problem)) best = std::move(r);
  }
  // States compare by their enum numbers, so any match beats the initial kNone. For example,
  // "error: x" followed by "connecting" gives kLinked without a problem, and a later "connected"
  // beats both. On a full tie the earlier hub stays.
  return best;
}

Result<std::string> computer_path(std::string_view computer_id) {
  if (auto v = validate_computer_id(computer_id); !v.ok()) return v.error();
  auto seg = path_segment(computer_id);
  if (!seg.ok()) return seg.error();
  return "/api/app/computers/" + *seg;
}

Result<std::string> reconnect_path(std::string_view computer_id) {
  auto p = computer_path(computer_id);
  if (!p.ok()) return p.error();
  return *p + "/reconnect";
}

Result<ComputerMatch> match_computer(std::string_view body, const std::optional<std::string>& wanted,
                                     const std::optional<std::string>& machine_id) {
  auto bad = [](std::string m) {
    return Error::with_category(ErrorCategory::kInternal, "invalid_computers_response", std::move(m), false);
  };
  if (body.size() > kComputersBound) return bad("response too large");
  // Nesting is measured on the raw text before parsing, so a deeply nested body is turned away
  // before a tree is built from it.
  if (!base::json::nesting_within(body, kComputersDepth)) return bad("recursion limit exceeded");
  json v = json::parse(body, nullptr, false);
  // Exceptions are switched off in the parse call, so a syntax error shows up as a discarded
  // value.
  if (v.is_discarded()) return bad("expected value");
  if (!v.is_object() || !v.contains("computers") || !v["computers"].is_array()) return bad("no `computers`");
  const json& list = v["computers"];
  const json* found = nullptr;
  auto text_eq = [](const json& e, const char* key, const std::string& want) {
    if (!e.is_object()) return false;
    auto it = e.find(key);
    return it != e.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  // The wanted id takes precedence over the machine id, which is tried only when no entry has the
  // wanted id. In both passes the first matching entry wins over later duplicates.
  if (wanted)
    for (const auto& e : list)
      if (text_eq(e, "id", *wanted)) {
        found = &e;
        break;
      }
  if (!found && machine_id)
    for (const auto& e : list)
      if (text_eq(e, "machine_id", *machine_id)) {
        found = &e;
        break;
      }
  ComputerMatch m;
  if (!found) return m;
  auto id = found->find("id");
  // An id that breaks the rule would end up in a request path: treat it as none.
  if (id == found->end() || !id->is_string() || !id_ok(id->get_ref<const std::string&>())) return m;
  m.computer_id = id->get<std::string>();
  auto st = found->find("state");
  // A missing or non-text state reads as offline.
  m.online = st != found->end() && st->is_string() && st->get_ref<const std::string&>() == "online";
  return m;
}

Error map_register_error(Error e) {
  // Moves the message out of `e`, so it may run only on a path that returns its result at once.
  // The final return hands back an untouched `e`.
  auto keep = [&](ErrorCategory c, const char* code) {
    return Error::with_category(c, code, std::move(e.message), true);
  };
  if (e.category == ErrorCategory::kNetwork) {
    // Only these two codes count as being offline. Other network errors join validation and
    // not-found errors as a host failure.
    if (e.code == "desktop_offline" || e.code == "request_timeout")
      return keep(ErrorCategory::kNetwork, "computer_register_offline");
    return keep(ErrorCategory::kHost, "computer_register_failed");
  }
  if (e.category == ErrorCategory::kValidation || e.category == ErrorCategory::kNotFound)
    return keep(ErrorCategory::kHost, "computer_register_failed");
  return e;
}

std::string origin_host(std::string_view origin) {
  std::string normal = product::canonical_origin(platform::normalize_origin(origin));
  auto u = boost::urls::parse_absolute_uri(normal);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return normal;
  std::string host(u->encoded_host());
  if (u->has_port()) {
    auto scheme = u->scheme();
    auto port = u->port_number();
    // The default depends on the scheme: https on 443 gives just the host, while http on 443 keeps
    // ":443".
    bool dflt = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
    if (!dflt) return host + ":" + std::string(u->port());
  }
  return host;
}

}  // namespace desktop_core::host_control
