/*
 * Builds the read request, sends it and announces the result on the scope's bus under the caller's
 * trace id. For a thread the local store is asked first, because the body must say up to which
 * message it was read. Whenever a needed piece is missing, the coroutine ends before sending and
 * publishes nothing.
 */
#include "desktop-core/messages/read_marks.h"

#include "desktop-core/messages/inbox_tasks.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/net/gateway.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/storage/operations.h"
#include "desktop-core/messages/reactions.h"
#include "desktop-core/kernel/model/stream_id.h"

namespace desktop_core::messages {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<void> mark_read(messages::Messages m, std::string stream_id, std::string workspace_id,
                                std::string trace_id) {
  json body = json::object();
  auto parsed = StreamId::parse(stream_id);
  if (parsed && parsed->kind == "thread") {
    // A thread id without a root falls through with an empty body, but conversation_api_path gives
    // none for it, so nothing is sent.
    if (auto root = parsed->second()) {
      auto store = messages::store_of(*m.scope);
      if (!store) co_return;
      const int64_t one = 1;
      auto newest = co_await storage::newest_page(*store, stream_id, one);
      // The page was asked for with a limit of one, so back() is the newest stored message; an
      // empty thread has nothing to mark.
      if (!newest || newest->value.messages.empty()) co_return;
      auto seq = messages::json_i64(messages::member(newest->value.messages.back(), "seq"));
      if (!seq) co_return;
      body["thread_root_id"] = std::string(*root);
      body["seq"] = *seq;
    }
  }
  auto segment = co_await conversation_api_path(m, workspace_id, stream_id);
  if (!segment) co_return;
  std::string path = "/api/app/" + *segment + "/read";
  net::gateway::GatewayCall call;
  call.scope = m.scope;
  call.trace_id = trace_id;
  call.method = "POST";
  // `path` is copied here, not moved, since the event and the log line below use it again.
  call.path = path;
  call.workspace_id = workspace_id;
  call.body = std::move(body);
  auto got = co_await net::gateway::request_json(m.env, std::move(call));
  if (got.ok()) {
    m.scope->bus().publish(trace_id, bus::WriteSucceeded{path, workspace_id});
    co_return;
  }
  warn("desktop_core::sync", "POST {} failed: {}", net::request::route_template(path), got.error().to_string());
  messages::spawn_inbox_refresh(m.scope, workspace_id);
  m.scope->bus().publish(trace_id, bus::ReadWriteFailed{workspace_id});
}

}  // namespace desktop_core::messages
