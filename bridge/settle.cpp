// Settling promises on the JavaScript thread: a hand-over of finished jobs
// from any thread, and the settling function that resolves or rejects them
// (settle.h).
#include "bridge/settle.h"

#include "bridge/js.h"

namespace corvane_bridge {

// Hands finished jobs over; `jobs` is left empty.
void hand_over(TsfnSlot& slot, const std::shared_ptr<SettleQueue>& queue, std::vector<Job*>& jobs) {
  if (jobs.empty()) return;
  bool first = false;
  {
    std::lock_guard lk(queue->m);
    first = queue->ready.empty();
    queue->ready.insert(queue->ready.end(), jobs.begin(), jobs.end());
  }
  jobs.clear();
  if (!first) return;  // the hand-over already on its way takes these too
  auto* token = new std::shared_ptr<SettleQueue>(queue);
  if (slot.call(token) == napi_ok) return;
  delete token;  // the environment is gone: nobody settles these
  for (auto* gone : queue->take()) delete gone;
}

namespace {

void reject_with(napi_env env, napi_deferred deferred, const js::Failed& f) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  napi_value err = nullptr;
  if (pending) {
    napi_get_and_clear_last_exception(env, &err);
  } else {
    err = js::make_error(env, f.message, js::status_name(f.status));
  }
  napi_reject_deferred(env, deferred, err);
}

void settle_one(napi_env env, Job& j) {
  if (j.keep) napi_delete_reference(env, j.keep);
  Settled& r = j.result;
  switch (r.kind) {
    case Settled::Kind::kError:
      napi_reject_deferred(env, j.deferred, js::make_error(env, r.str, r.code));
      break;
    case Settled::Kind::kUndefined:
      napi_resolve_deferred(env, j.deferred, js::undefined(env));
      break;
    case Settled::Kind::kText: {
      napi_value value = nullptr;
      napi_status s = make_string(env, r.str, is_ascii(r.str), &value);
      if (s == napi_ok) {
        napi_resolve_deferred(env, j.deferred, value);
      } else {
        reject_with(env, j.deferred, js::Failed{s, "string conversion failed"});
      }
      break;
    }
    case Settled::Kind::kMake:
      try {
        napi_resolve_deferred(env, j.deferred, r.make(env));
      } catch (const js::Failed& f) {
        reject_with(env, j.deferred, f);
      }
      break;
  }
  if (j.state && j.state->pending > 0 && --j.state->pending == 0) {
    std::lock_guard lk(j.state->settler->m);
    if (j.state->settler->fn) napi_unref_threadsafe_function(env, j.state->settler->fn);
  }
}

}  // namespace

void settle(napi_env env, napi_value, void*, void* data) {
  std::unique_ptr<std::shared_ptr<SettleQueue>> queue(static_cast<std::shared_ptr<SettleQueue>*>(data));
  for (auto* raw : (*queue)->take()) {
    std::unique_ptr<Job> j(raw);
    if (!env) continue;  // torn down with the promise unsettled
    napi_handle_scope scope = nullptr;
    napi_open_handle_scope(env, &scope);
    settle_one(env, *j);
    napi_close_handle_scope(env, scope);
  }
}

EnvState* env_state(napi_env env) {
  void* data = nullptr;
  napi_get_instance_data(env, &data);
  return static_cast<EnvState*>(data);
}

// Makes the promise of `job` (a body or a call) and hands the job to the runtime.
napi_value start_job(napi_env env, napi_value keep_alive, std::unique_ptr<Job> job) {
  EnvState* st = env_state(env);
  napi_value promise = nullptr;
  js::check(napi_create_promise(env, &job->deferred, &promise), "create promise");
  if (keep_alive) napi_create_reference(env, keep_alive, 1, &job->keep);
  job->state = st;
  if (st->pending++ == 0) {
    std::lock_guard lk(st->settler->m);
    if (st->settler->fn) napi_ref_threadsafe_function(env, st->settler->fn);
  }
  launch(*st->launcher, st->runtime->executor(), std::move(job));
  return promise;
}

// Spawns `body` on the runtime and answers its promise.
napi_value start_promise(napi_env env, napi_value keep_alive, asio::awaitable<Settled> body) {
  auto job = std::make_unique<Job>();
  job->body.emplace(std::move(body));
  return start_job(env, keep_alive, std::move(job));
}

}  // namespace corvane_bridge
