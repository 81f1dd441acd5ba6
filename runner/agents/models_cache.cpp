/*
 * Answers which models an agent offers, from a JSON cache file while the entry is fresh and
 * otherwise by running a probe. `models` finds the agent and its binary, takes a fingerprint of
 * both and passes them to `refresh`, which reads the file, then either leads a probe or joins the
 * one already in flight for that file and agent. The file and the table of flights have a mutex
 * each; the two are not held together, nor across a `co_await`. When a probe fails or comes back
 * empty, an older list may stand in, marked stale.
 */
#include "runner/agents/models_cache.h"

#include <mutex>

#include <fmt/format.h>

#include "base/async/channel.h"
#include "base/crypto.h"
#include "base/files/env.h"
#include "base/utf8.h"
#include "runner/agents/command.h"
#include "runner/agents/registry.h"
#include "runner/config/daemon_log.h"
#include "runner/config/home.h"

namespace runner::agents::models_cache {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Held over the whole read, change and write of the cache file; otherwise two agents' probes
// ending together could drop each other's entry.
std::mutex g_file_lock;

// Joiners receive a copy, so they report the leader's `fetched_at` and not their own time.
struct Outcome {
  std::vector<json> models;
  std::uint64_t fetched_at = 0;
};
using Answer = std::variant<Outcome, std::string>;

// Probes in flight: (cache file, agent) -> the callers waiting for its answer.
std::mutex g_inflight_lock;
// The key's presence means a probe is running, even while its list of waiters is empty.
std::map<std::pair<std::string, std::string>, std::vector<base::async::OneshotSender<Answer>>> g_inflight;

// Held by the one caller that runs a probe; answers every joiner, also when
// the leader's call is abandoned.
class FlightGuard {
 public:
  explicit FlightGuard(std::pair<std::string, std::string> key) : key_(std::move(key)) {}
  FlightGuard(const FlightGuard&) = delete;
  // Runs without a prior `finish` when the leader's coroutine is destroyed while suspended in the
  // probe, or when the probe throws. Without it the key would stay and later callers would wait on
  // a probe that no longer exists.
  ~FlightGuard() {
    if (!done_) finish(std::string("model probe cancelled"));
  }
  void finish(Answer a) {
    done_ = true;
    std::vector<base::async::OneshotSender<Answer>> joiners;
    {
      std::lock_guard lk(g_inflight_lock);
      auto it = g_inflight.find(key_);
      if (it != g_inflight.end()) {
        // Taking the waiters and erasing the key happen under one lock, so a caller either is in
        // this list and gets the answer, or finds no key and leads a new probe.
        joiners = std::move(it->second);
        g_inflight.erase(it);
      }
    }
    // Sent after the lock is released, so nothing woken by it meets the lock still held.
    for (auto& j : joiners) j.send(Answer(a));
  }

 private:
  std::pair<std::string, std::string> key_;
  bool done_ = false;
};

// Makes "a/./b" and "a/b" the same flight. It works on the text alone, so symbolic links are not
// resolved.
std::string lexical(const fs::path& p) { return p.lexically_normal().string(); }

// A warning also sets `stale`, which `models` looks for to log the degraded answer.
json shape(const std::string& agent, const std::vector<json>& models, bool cached, std::uint64_t fetched_at,
           std::optional<std::string> warning) {
  json r = {{"agent", agent}, {"models", models}, {"cached", cached}, {"fetched_at", fetched_at}};
  if (warning) {
    r["stale"] = true;
    r["warning"] = *warning;
  }
  return r;
}

}  // namespace

// Changes when the binary or the agent's definition does, which makes `refresh` distrust the
// cached list. Links are resolved first, so repointing one at another binary shows as a new path.
// Size and time stay unset when the file cannot be examined.
ProbeFingerprint fingerprint_of(const fs::path& bin, const AgentDef& def) {
  ProbeFingerprint fp;
  fs::path p = base::files::real_path(bin).value_or(bin);
  fp.bin_path = base::utf8::decode_lossy(p.native());
  if (auto info = base::files::file_info(p)) {
    fp.bin_size = info->size;
    // A time before the epoch is negative and would turn into a huge unsigned value, so it is left
    // out.
    if (info->mtime_ns >= 0) fp.bin_mtime_ms = static_cast<std::uint64_t>(info->mtime_ns / 1000000);
  }
  // The zero bytes keep argument lists apart that would otherwise join to the same text, such as
  // "ab", "c" and "a", "bc".
  std::string bytes(protocol_word(def.protocol));
  bytes += '\0';
  for (const auto& a : def.args) {
    bytes += a;
    bytes += '\0';
  }
  bytes += '\x01';
  auto env = def.env;
  // The order of the variables does not affect the hash; the order of the arguments does.
  std::sort(env.begin(), env.end());
  for (const auto& [k, v] : env) {
    bytes += k + "=" + v;
    bytes += '\0';
  }
  fp.config_hash = base::crypto::sha256_hex(bytes).substr(0, 16);
  return fp;
}

std::map<std::string, config::CachedModels> read_map(const fs::path& path) { return config::read_models_cache(path); }

// Unknown optional fields are left out instead of written as null. Invalid UTF-8 is replaced,
// because the default handler of `dump` would throw.
std::string write_text(const std::map<std::string, config::CachedModels>& map) {
  nlohmann::ordered_json top = nlohmann::ordered_json::object();
  for (const auto& [agent, e] : map) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["bin_path"] = e.bin_path;
    if (e.bin_mtime_ms) o["bin_mtime_ms"] = *e.bin_mtime_ms;
    if (e.bin_size) o["bin_size"] = *e.bin_size;
    if (e.config_hash) o["config_hash"] = *e.config_hash;
    o["fetched_at"] = e.fetched_at;
    auto models = nlohmann::ordered_json::array();
    // The value tree keeps keys sorted; parsing its text keeps that order.
    for (const auto& m : e.models) models.push_back(nlohmann::ordered_json::parse(m.dump(-1, ' ', false, json::error_handler_t::replace)));
    o["models"] = std::move(models);
    top[agent] = std::move(o);
  }
  return top.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<void> write_map(const fs::path& path, const std::map<std::string, config::CachedModels>& map) {
  BASE_TRY(base::files::make_dirs(path.parent_path()));
  return config::write_private(path, write_text(map));
}

namespace {

// A list that could not be stored is still the answer: the next call probes again.
void store(const fs::path& path, const std::map<std::string, config::CachedModels>& map) {
  if (auto written = write_map(path, map); !written)
    config::daemon_log::write("WARN", "agents",
                              fmt::format("models cache {} not stored: {}", path.string(), written.error().chain()));
}

}  // namespace

void remove(const fs::path& path, const std::string& agent) {
  std::lock_guard lk(g_file_lock);
  auto map = read_map(path);
  // Without an entry the file is not rewritten.
  if (map.erase(agent) == 0) return;
  store(path, map);
}

// Matches substrings after lowering ASCII letters, so the phrases in the list must be in lower
// case. A match makes `refresh` report the error instead of hiding a lost login behind cached
// models.
bool is_auth_error(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* p : {"authentication failed", "not logged in", "login required", "please run /login",
                        "cursor-agent login", "invalid api key", "api key is invalid",
                        "credentials or api key are invalid", "unauthorized", "http 401", "status 401",
                        "401 unauthorized", "token expired", "session expired"})
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

boost::asio::awaitable<base::Result<json>> refresh(ProbeFingerprint fp, fs::path bin, AgentDef def, fs::path cache,
                                                   std::string agent, std::uint64_t now_ms, std::uint64_t ttl_ms,
                                                   bool force, ProbeFn probe) {
  std::optional<config::CachedModels> prev;
  {
    std::lock_guard lk(g_file_lock);
    auto map = read_map(cache);
    if (auto it = map.find(agent); it != map.end()) prev = std::move(it->second);
  }
  // An empty cached list is not a hit, and every part of the fingerprint has to match; two unset
  // values count as equal.
  if (!force && prev && !prev->models.empty() && prev->bin_path == fp.bin_path && prev->bin_mtime_ms == fp.bin_mtime_ms &&
      prev->bin_size == fp.bin_size && prev->config_hash == fp.config_hash) {
    // If the clock was set back, the entry counts as new: fetched at 5000 and now 4000 gives age
    // 0, where the unsigned subtraction would wrap.
    std::uint64_t age = prev->fetched_at > now_ms ? 0 : now_ms - prev->fetched_at;
    if (age < ttl_ms) co_return shape(agent, prev->models, true, prev->fetched_at, std::nullopt);
  }

  // Neither `force` nor the fingerprint is part of the key, so a forced call also joins a running
  // probe.
  auto key = std::make_pair(lexical(cache), agent);
  std::optional<base::async::OneshotReceiver<Answer>> joined;
  {
    // Looking up and registering under one lock lets just one of several simultaneous callers
    // become the leader.
    std::lock_guard lk(g_inflight_lock);
    auto it = g_inflight.find(key);
    if (it != g_inflight.end()) {
      auto ch = base::async::oneshot<Answer>();
      it->second.push_back(std::move(ch.first));
      joined.emplace(std::move(ch.second));
    } else {
      g_inflight.emplace(key, std::vector<base::async::OneshotSender<Answer>>{});
    }
  }
  Answer answer;
  if (joined) {
    auto got = co_await joined->wait();
    answer = got ? std::move(*got) : Answer(std::string("model probe ended without result"));
  } else {
    // Lives in the coroutine's frame across the wait below, so abandoning the call still answers
    // the joiners.
    FlightGuard guard(key);
    auto r = co_await probe(bin, def);
    if (r) {
      // An empty result is not stored, which keeps the earlier entry available as a fallback.
      if (!r->empty()) {
        std::lock_guard lk(g_file_lock);
        // Read again, because other agents' entries may have changed while the probe ran.
        auto map = read_map(cache);
        map[agent] = config::CachedModels{fp.bin_path, fp.bin_size, fp.bin_mtime_ms, fp.config_hash, now_ms, *r};
        store(cache, map);
      }
      // The list is moved out only here, after the cache entry has taken its copy.
      answer = Outcome{std::move(*r), now_ms};
    } else {
      answer = r.error().chain();
    }
    // Comes after the store, so a caller arriving once the flight is over can find the new list in
    // the file.
    guard.finish(answer);
  }

  // Each caller judges by its own `force` and its own earlier entry, so one shared answer can end
  // differently for leader and joiner. Neither age nor fingerprint matters for this fallback.
  bool have_prev = !force && prev && !prev->models.empty();
  if (auto* o = std::get_if<Outcome>(&answer)) {
    if (!o->models.empty()) co_return shape(agent, o->models, false, o->fetched_at, std::nullopt);
    if (have_prev)
      co_return shape(agent, prev->models, true, prev->fetched_at,
                      std::string("model probe returned an empty list; using cached models"));
    // With nothing to fall back on, an empty list is a success, not an error.
    co_return shape(agent, {}, false, o->fetched_at, std::nullopt);
  }
  auto& text = std::get<std::string>(answer);
  if (!is_auth_error(text) && have_prev) co_return shape(agent, prev->models, true, prev->fetched_at, text);
  co_return base::Error(text);
}

}  // namespace runner::agents::models_cache

namespace runner::agents {

boost::asio::awaitable<base::Result<nlohmann::json>> models(config::Config cfg, std::string agent, bool force,
                                                            models_cache::ProbeFn probe, base::Clock& clock) {
  auto cache = config::home() / "models-cache.json";
  // A placeholder that each branch below overwrites.
  base::Result<nlohmann::json> r = base::Error("");
  if (auto def = find_def(cfg, agent); !def) {
    r = base::make_error("unknown agent `{}`", agent);
  } else if (auto bin = find_binary(*def); !bin) {
    // Drops the entry, so a list from before the removal does not come back when the agent is
    // installed again.
    models_cache::remove(cache, agent);
    r = base::make_error("agent `{}` is not installed", agent);
  } else {
    auto fp = models_cache::fingerprint_of(*bin, *def);
    auto now_ms = clock.epoch_ms();
    r = co_await models_cache::refresh(fp, *bin, *def, cache, agent, now_ms, models_cache::kTtlMs, force, probe);
  }
  if (!r) {
    config::daemon_log::write("WARN", "agents",
                      fmt::format("models probe failed: agent={} force={} error={}", agent, force ? "true" : "false",
                                  r.error().chain()));
  } else if (auto s = r->find("stale"); s != r->end() && s->is_boolean() && s->get<bool>()) {
    auto w = r->find("warning");
    config::daemon_log::write("WARN", "agents",
                      fmt::format("models probe degraded: agent={} warning={}", agent,
                                  (w != r->end() && w->is_string()) ? w->get<std::string>() : std::string("stale cache")));
  }
  co_return r;
}

}  // namespace runner::agents
