/*
 * Takes calls from JavaScript, runs them against the current account scope and turns their
 * outcomes into reply text. A call outside "auth." that starts with a scope open races that
 * scope's cancellation, and its answer counts only if the scope is still current at the end. The
 * synchronous entries answer what needs no waiting and repeat the same scope checks, so both
 * routes give the same reply. Start, shutdown and stop hand the lifecycle to the kernel and the
 * account scope.
 */
#include "desktop-core/facade/core.h"

#include <exception>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/timeout.h"
#include "base/json/json.h"
#include "base/json/write.h"
#include "desktop-core/facade/catalog.h"
#include "desktop-core/facade/dispatch.h"
#include "desktop-core/facade/services.h"
#include "desktop-core/kernel/reply.h"
#include "desktop-core/kernel/scope.h"

namespace desktop_core::facade {

namespace asio = boost::asio;

std::string_view kind_word(MethodKind kind) { return kind == MethodKind::kQuery ? "query" : "command"; }

// The keys are written in alphabetical order, as a sorted JSON object would have them: revision 7
// with empty data gives {"data":{},"ok":true,"rev":7}. Anything thrown in either branch drops the
// partial text and gives the fixed error reply, so the caller still gets an answer.
std::string call_reply_text(const CallOutcome& outcome) {
  try {
    if (outcome.ok()) {
      // The bytes of reply_text(ok_reply(...)), written around the data without copying it into a tree.
      std::string out;
      out.reserve(128);
      out.append("{\"data\":");
      base::json::write_json(out, outcome->data);
      out.append(",\"ok\":true,\"rev\":");
      base::json::write_u64(out, outcome->rev);
      out.push_back('}');
      return out;
    }
    return reply_text(error_reply(outcome.error()));
  } catch (...) {
    return std::string(kSerializeErrorReply);
  }
}

// Text that parses is returned after one pass. The repair is tried only on text that failed and
// contains a unicode escape, since no other text can hold a lone surrogate escape.
nlohmann::json call_params(std::string_view text) {
  auto parsed = base::json::parse_value(text);
  if (parsed) return std::move(*parsed);
  // A text cut inside an emoji on the JavaScript side shows U+FFFD there: so
  // here, and the call keeps the rest of its params.
  if (text.find("\\u") != std::string_view::npos) {
    auto mended = base::json::parse_value(base::json::replace_lone_surrogate_escapes(text));
    if (mended) return std::move(*mended);
  }
  return nlohmann::json::object();
}

// A null services pointer becomes an empty object, so services_ itself is never null and code has
// to test only the single service it needs.
Core::Core(std::shared_ptr<Kernel> kernel, std::shared_ptr<facade::Services> services)
    : kernel_(std::move(kernel)), services_(services ? std::move(services) : std::make_shared<facade::Services>()) {}

asio::awaitable<std::shared_ptr<Core>> Core::start(DesktopCoreOptions options, std::optional<std::string> bundle_build,
                                                   KernelDeps deps, std::shared_ptr<facade::Services> services) {
  // Version, build and stage are settled before the options are moved into the kernel start;
  // reading the options after that move would see emptied values. The bundle view points into
  // bundle_build, which lives in this coroutine's frame.
  std::string version = resolved_version(options);
  std::optional<std::string_view> bundle;
  if (bundle_build) bundle = *bundle_build;
  uint64_t build = resolved_build(options, bundle);
  ClientStage stage = resolved_stage(options);
  auto kernel = co_await Kernel::start(std::move(options), std::move(version), build, stage, std::move(deps));
  co_return std::make_shared<Core>(std::move(kernel), std::move(services));
}

namespace {

// None: the scope was cancelled first.
using Raced = std::optional<CallOutcome>;

// Index 0 means that the call finished first; the other index means that the token was cancelled,
// which comes back as an empty value. The side that loses is cancelled by the operator.
asio::awaitable<Raced> race_scope(base::async::CancellationToken token, asio::awaitable<CallOutcome> op) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr first;
  try {
    auto r = co_await (std::move(op) || token.cancelled());
    if (r.index() == 0) co_return Raced(std::move(std::get<0>(r)));
    co_return Raced();
  } catch (const asio::multiple_exceptions& e) {
    // The operator reports the failure of both sides as one combined exception. The first one is
    // unwrapped and rethrown below, so callers see the original error.
    first = e.first_exception();
  }
  std::rethrow_exception(first);
}

}  // namespace

asio::awaitable<CallOutcome> Core::run_call(CallerContext caller, std::string method, nlohmann::json params,
                                            MethodKind kind) {
  // Works only on a core owned by a shared_ptr, as start creates it. The copy keeps the core alive
  // while the call is suspended.
  auto self = shared_from_this();
  // Auth calls are kept out of the race: one that ended the open scope would otherwise cancel
  // itself and lose its own answer.
  if (method.starts_with("auth."))
    co_return co_await dispatch_call(self, kind, std::move(method), std::move(caller), std::move(params));
  auto scope = shared()->current_scope();
  if (!scope) co_return co_await dispatch_call(self, kind, std::move(method), std::move(caller), std::move(params));

  // Tied to the open scope: its cancellation abandons the call, and a scope that
  // is no longer current when the call ends voids whatever it answered.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Creating the awaitable does not start it. The call begins when the race is run on the strand,
  // which keeps the two sides from running on different threads at once.
  auto op = dispatch_call(self, kind, std::move(method), std::move(caller), std::move(params));
  auto race = race_scope(scope->cancel_token(), std::move(op));
  Raced r = co_await base::async::run_on(std::move(strand), std::move(race));
  // The second test catches a call that finished first although its scope was replaced meanwhile.
  // Even a success is then withheld, because it describes an account that is no longer open; work
  // the call already did is not undone.
  if (!r || !scope->is_current()) co_return desktop_core::errors::account_changed();
  co_return std::move(*r);
}

asio::awaitable<std::string> Core::run_call_text(std::string caller, std::string method, std::string params,
                                                 MethodKind kind) {
  CallerContext context = caller_context_or_default(caller);
  auto outcome = co_await run_call(std::move(context), std::move(method), call_params(params), kind);
  co_return call_reply_text(outcome);
}

std::optional<std::string> Core::reply_now(std::string_view method, MethodKind kind) const {
  if (catalog::lookup(kind, method)) return std::nullopt;
  // A scope on its way out answers its calls `account_changed`: `run_call` says which.
  if (!method.starts_with("auth."))
    if (auto scope = shared()->current_scope(); scope && (scope->cancel_token().is_cancelled() || !scope->is_current()))
      return std::nullopt;
  return call_reply_text(facade::errors::unknown_method(kind, method));
}

std::optional<std::string> Core::answer_now(std::string_view caller, std::string_view method, std::string_view params,
                                            MethodKind kind) const {
  auto entry = catalog::lookup(kind, method);
  if (!entry) return reply_now(method, kind);
  // Commands, and queries served by an entry with its own handler, are left to run_call, as are
  // queries for which query_now has no function.
  if (entry->handler || kind != MethodKind::kQuery) return std::nullopt;
  QueryNow now = query_now(method);
  if (!now) return std::nullopt;
  // What `run_call` does around a call, for one that cannot wait: a scope on its
  // way out leaves the answer to `run_call`, one replaced meanwhile voids it.
  std::shared_ptr<scope::AccountScope> scope;
  if (!method.starts_with("auth.")) {
    scope = shared()->current_scope();
    if (scope && (scope->cancel_token().is_cancelled() || !scope->is_current())) return std::nullopt;
  }
  CallerContext context = caller_context_or_default(caller);
  CallOutcome outcome = now(*this, context, call_params(params));
  // The scope is tested again because another thread may have cancelled or replaced it while the
  // query ran. Without this, a result from the old account would be returned as current.
  if (scope && (scope->cancel_token().is_cancelled() || !scope->is_current()))
    return call_reply_text(desktop_core::errors::account_changed());
  return call_reply_text(outcome);
}

asio::awaitable<void> Core::shutdown() {
  // The permit stays in the frame until the scope is closed, so no other account switch can come
  // in between.
  auto permit = co_await scope::lock_account_switch(shared());
  co_await scope::close_account_scope(shared(), permit);
}

asio::awaitable<void> Core::stop() { co_await kernel_->shutdown(); }

asio::awaitable<void> Core::flush_analytics() {
  // With no sender set there is nothing to flush. Otherwise the result of the timed wait is
  // discarded, so a batch that runs out of time is not reported to the caller.
  if (!services_->send_analytics_batch) co_return;
  auto send = services_->send_analytics_batch();
  (void)co_await base::async::with_timeout(*shared()->deps.clock, std::chrono::seconds(2), std::move(send));
}

}  // namespace desktop_core::facade
