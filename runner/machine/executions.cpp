#include "runner/machine/executions.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

#include "base/async/task.h"
#include "base/async/timeout.h"
#include "base/crypto.h"
#include "base/utf8.h"
#include "runner/config/tool_params.h"
#include "runner/machine/launch.h"

namespace runner::machine::executions {

using nlohmann::json;
using Key = std::pair<std::string, std::string>;  // (scope, id)

JobState Job::snapshot() {
  std::lock_guard lk(lock);
  return state;
}

struct Executions::Table {
  boost::asio::any_io_executor ex;
  std::shared_ptr<base::Clock> clock;
  std::mutex m;  // the table lock; job locks nest inside it
  std::map<Key, std::shared_ptr<Job>> jobs;
  std::atomic<bool> shutting_down{false};

  // Finished 600 s or more ago.
  bool aged(Job& job, base::Clock::TimePoint now) {
    std::lock_guard lk(job.lock);
    return job.state.finished_at && now - *job.state.finished_at >= kRetention;
  }
  bool running(Job& job) {
    std::lock_guard lk(job.lock);
    return !job.state.done;
  }
  void prune_locked() {
    auto now = clock->now();
    std::erase_if(jobs, [&](auto& kv) { return aged(*kv.second, now); });
  }
  // Only the latest finished results of a caller keep their output.
  void expire_old_results_locked(const std::string& scope) {
    std::vector<std::pair<base::Clock::TimePoint, Job*>> finished;
    for (auto it = jobs.lower_bound(Key{scope, ""}); it != jobs.end() && it->first.first == scope; ++it) {
      auto& job = it->second;
      std::lock_guard lk(job->lock);
      if (job->state.done && !job->state.expired && job->state.finished_at)
        finished.emplace_back(*job->state.finished_at, job.get());
    }
    if (finished.size() <= kKeptResults) return;
    std::sort(finished.begin(), finished.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i + kKeptResults < finished.size(); ++i) {
      Job* job = finished[i].second;
      std::lock_guard lk(job->lock);
      std::string().swap(job->state.stdout_text);
      std::string().swap(job->state.stderr_text);
      job->state.expired = true;
    }
  }
};

namespace {

std::string fresh_id() {
  std::string id = base::crypto::uuid_v4();
  std::erase(id, '-');
  return id;
}

std::array<unsigned char, 32> fingerprint_of(const json& params) {
  auto d = base::crypto::sha256(params.dump(-1, ' ', false, json::error_handler_t::replace));
  std::array<unsigned char, 32> out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// Waits until the execution is done; subscribes before each look.
boost::asio::awaitable<void> wait_done(const std::shared_ptr<Job>& job) {
  for (;;) {
    auto rx = job->changed.subscribe();
    {
      std::lock_guard lk(job->lock);
      if (job->state.done) co_return;
    }
    co_await rx.changed();
  }
}

json opt_json(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

Executions::Executions(boost::asio::any_io_executor ex, std::shared_ptr<base::Clock> clock)
    : t_(std::make_shared<Table>()) {
  t_->ex = std::move(ex);
  t_->clock = clock ? std::move(clock) : base::Clock::system();
}

Executions::~Executions() {
  std::lock_guard lk(t_->m);
  for (auto& [key, job] : t_->jobs) job->cancel_signal.set(true);
}

base::Result<std::shared_ptr<Job>> Executions::launch(const json& params, const std::optional<std::string>& default_app,
                                                      const config::Origin& origin, bool confined) {
  if (!params.is_object()) return base::Error("exec params must be an object");
  std::string id;
  auto given = params.find("execution_id");
  if (given == params.end() || given->is_null()) {
    id = fresh_id();
  } else if (given->is_string() && !given->get_ref<const std::string&>().empty() &&
             given->get_ref<const std::string&>().size() <= 128) {
    id = given->get<std::string>();
  } else {
    return base::Error("execution_id must be a nonempty string of at most 128 bytes");
  }
  const std::string scope = origin.tag();
  auto print = fingerprint_of(params);
  // A confined run and an unconfined one are never the same execution.
  if (confined) print[0] ^= 0x5a;

  std::lock_guard lk(t_->m);
  if (t_->shutting_down.load()) return base::Error("tool runtime is shutting down");
  t_->prune_locked();
  if (auto it = t_->jobs.find({scope, id}); it != t_->jobs.end()) {
    auto& job = it->second;
    if (job->fingerprint != print) return base::Error("execution_id already used with different arguments");
    std::lock_guard jl(job->lock);
    if (job->state.expired)
      return base::Error("execution result expired; this ID will not be executed again during retention");
    return job;
  }
  // Each caller has its own share of ids and of running commands, so a hub
  // never leaves the person without room (the table is sorted by scope).
  std::size_t stored = 0, running = 0;
  for (auto it = t_->jobs.lower_bound(Key{scope, ""}); it != t_->jobs.end() && it->first.first == scope; ++it) {
    ++stored;
    running += t_->running(*it->second) ? 1 : 0;
  }
  if (stored >= kMaxExecutions)
    return base::Error("execution ID storage is full; IDs expire after 10 minutes");
  if (running >= kMaxRunning) return base::make_error("at most {} commands may run concurrently", kMaxRunning);

  BASE_ASSIGN_OR_RETURN(Started started, start_process(t_->ex, params, default_app, confined));
  t_->expire_old_results_locked(scope);
  auto job = std::make_shared<Job>();
  job->id = id;
  job->scope = scope;
  job->fingerprint = print;
  t_->jobs.emplace(Key{scope, id}, job);
  base::async::spawn(t_->ex, supervise(job, std::move(started), t_->clock));
  return job;
}

base::Result<json> Executions::start(const json& params, const std::optional<std::string>& default_app,
                                     const config::Origin& origin, bool confined) {
  BASE_ASSIGN_OR_RETURN(auto job, launch(params, default_app, origin, confined));
  return json{{"execution_id", job->id}};
}

boost::asio::awaitable<base::Result<json>> Executions::exec(json params, std::optional<std::string> default_app,
                                                            config::Origin origin) {
  bool own_id = params.is_object() && params.contains("execution_id") && params["execution_id"].is_string();
  auto launched = launch(params, default_app, origin);
  if (!launched.ok()) co_return std::move(launched).error();
  std::shared_ptr<Job> job = std::move(launched).value();
  co_await wait_done(job);
  if (!own_id) {
    std::lock_guard lk(t_->m);
    if (auto it = t_->jobs.find({job->scope, job->id}); it != t_->jobs.end() && it->second == job)
      t_->jobs.erase(it);
  }
  std::lock_guard lk(job->lock);
  const JobState& st = job->state;
  json r = json::object();
  r["stdout"] = st.stdout_text;
  r["stderr"] = st.stderr_text;
  r["exit_code"] = st.exit_code.value_or(-1);
  r["timed_out"] = st.timed_out;
  r["cancelled"] = st.cancelled;
  r["truncated"] = st.truncated;
  r["error"] = opt_json(st.error);
  co_return r;
}

base::Result<std::shared_ptr<Job>> Executions::get(const std::string& id, const config::Origin& origin) {
  std::lock_guard lk(t_->m);
  std::shared_ptr<Job> found;
  if (auto it = t_->jobs.find({origin.tag(), id}); it != t_->jobs.end()) {
    found = it->second;
  } else if (origin.is_local()) {
    int matches = 0;
    for (auto& [key, job] : t_->jobs) {
      if (key.second == id) {
        ++matches;
        found = job;
      }
    }
    if (matches != 1) found.reset();
  }
  if (!found || t_->aged(*found, t_->clock->now())) return base::make_error("no execution `{}`", id);
  return found;
}

namespace {

// The piece of `text` from `offset`, at most `limit` bytes, ending on a character boundary.
base::Result<std::pair<std::size_t, std::size_t>> piece(const std::string& text, std::uint64_t offset,
                                                        std::uint64_t limit) {
  if (offset > text.size()) return base::Error("invalid output cursor");
  if (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80)
    return base::Error("invalid output cursor");
  std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(text.size(), offset + limit));
  end = base::utf8::floor_boundary(text, end);
  if (end < offset) end = static_cast<std::size_t>(offset);
  return std::pair<std::size_t, std::size_t>(static_cast<std::size_t>(offset), end);
}

}  // namespace

boost::asio::awaitable<base::Result<json>> Executions::read(json params, config::Origin origin) {
  auto p = config::Params::from_value(std::move(params));
  if (!p.ok()) co_return std::move(p).error();
  auto checked = p->check();
  if (!checked.ok()) co_return std::move(checked).error();
  auto got = get(p->execution_id, origin);
  if (!got.ok()) co_return std::move(got).error();
  std::shared_ptr<Job> job = std::move(got).value();
  base::Clock& clock = *t_->clock;
  const auto deadline = clock.now() + std::chrono::milliseconds(checked->wait_ms);
  for (;;) {
    auto rx = job->changed.subscribe();
    {
      std::lock_guard lk(job->lock);
      const JobState& st = job->state;
      if (st.expired) co_return base::Error("execution result expired");
      auto out = piece(st.stdout_text, p->stdout_offset, checked->limit);
      if (!out.ok()) co_return std::move(out).error();
      auto err = piece(st.stderr_text, p->stderr_offset, checked->limit);
      if (!err.ok()) co_return std::move(err).error();
      bool empty = out->first == out->second && err->first == err->second;
      if (st.done || !empty || clock.now() >= deadline) {
        json r = json::object();
        r["execution_id"] = job->id;
        r["status"] = st.done ? "completed" : "running";
        r["stdout"] = st.stdout_text.substr(out->first, out->second - out->first);
        r["stderr"] = st.stderr_text.substr(err->first, err->second - err->first);
        r["stdout_offset"] = static_cast<std::uint64_t>(out->second);
        r["stderr_offset"] = static_cast<std::uint64_t>(err->second);
        r["has_more"] = out->second < st.stdout_text.size() || err->second < st.stderr_text.size();
        r["exit_code"] = st.exit_code ? json(*st.exit_code) : json(nullptr);
        r["timed_out"] = st.timed_out;
        r["cancelled"] = st.cancelled;
        r["truncated"] = st.truncated;
        r["error"] = opt_json(st.error);
        co_return r;
      }
    }
    auto left = deadline - clock.now();
    if (left < base::Clock::Duration::zero()) left = base::Clock::Duration::zero();
    auto woke = rx.changed();
    co_await base::async::with_timeout(clock, left, std::move(woke));
  }
}

base::Result<json> Executions::cancel(const json& params, const config::Origin& origin) {
  auto id = params.is_object() ? params.find("execution_id") : params.end();
  if (id == params.end() || !id->is_string()) return base::Error("execution_id required");
  std::string text = id->get<std::string>();
  BASE_ASSIGN_OR_RETURN(auto job, get(text, origin));
  if (t_->running(*job)) job->cancel_signal.set(true);
  return json{{"execution_id", text}, {"ok", true}};
}

void Executions::gc() {
  std::lock_guard lk(t_->m);
  t_->prune_locked();
}

std::pair<std::uint64_t, std::uint64_t> Executions::busy_counts(const config::Origin& origin) {
  std::lock_guard lk(t_->m);
  std::uint64_t here = 0, elsewhere = 0;
  for (auto& [key, job] : t_->jobs) {
    if (!t_->running(*job)) continue;
    if (origin.is_local() || job->scope == origin.url) ++here;
    else ++elsewhere;
  }
  return {here, elsewhere};
}

boost::asio::awaitable<void> Executions::shutdown() {
  t_->shutting_down.store(true);
  std::vector<std::shared_ptr<Job>> all;
  {
    std::lock_guard lk(t_->m);
    for (auto& [key, job] : t_->jobs) all.push_back(job);
  }
  for (auto& job : all) job->cancel_signal.set(true);
  for (auto& job : all) co_await wait_done(job);
}

}  // namespace runner::machine::executions
