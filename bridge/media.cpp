// Media for the app's views: a fetch answered whole, or a stream read chunk by
// chunk and closed when the app closes it or its account scope ends.
//
// Thread safety: the handlers run on the JavaScript thread, the bodies on the
// runtime; a stream's reads take its own lock, the table its mutex.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "bridge/methods.h"
#include "desktop-core/net/media_fetch.h"

namespace corvane_bridge {

using namespace boost::asio::experimental::awaitable_operators;

// Answers a media fetch with a JavaScript object that carries either the whole body or the id of
// an open stream. fetch_media_body puts such a stream in the table under a fresh id and starts a
// watcher on its account scope; read_media_body finds it again by that id and hands out one chunk
// per call, then null at the end. A stream is dropped when it is read to its end, fails, is closed
// by the app or loses its scope, and a later read of its id settles with null. The table's mutex
// is held just for lookups and changes, while the stream's own lock spans a whole read.
void m_close_media(Ctx& c, uint32_t id) { drop_stream(*c.n, id); }

// Makes JavaScript values, so it is called from the functions given to Settled::value, which
// receive the environment. Its callers here pass either a body or a stream id, not both, and
// JavaScript tells the two kinds of answer apart by which property is there.
napi_value media_object(napi_env env, const dc::net::media_gateway::MediaResponse& r, std::optional<std::string> body,
                        std::optional<uint32_t> stream_id) {
  napi_value obj = nullptr;
  js::check(napi_create_object(env, &obj), "object");
  napi_property_descriptor props[] = {
      {"status", nullptr, nullptr, nullptr, nullptr, js::number(env, r.status), napi_default_jsproperty, nullptr},
      {"contentType", nullptr, nullptr, nullptr, nullptr, js::string(env, r.content_type), napi_default_jsproperty,
       nullptr},
      {"acceptRanges", nullptr, nullptr, nullptr, nullptr, js::string(env, r.accept_ranges), napi_default_jsproperty,
       nullptr},
      {"fromDiskCache", nullptr, nullptr, nullptr, nullptr, js::boolean(env, r.from_disk_cache),
       napi_default_jsproperty, nullptr},
  };
  // The count must match the entries of props; the optional fields are set one by one below and
  // are absent, not null, when the response lacks them.
  js::check(napi_define_properties(env, obj, 4, props), "media object");
  if (r.content_range) js::check(napi_set_named_property(env, obj, "contentRange", js::string(env, *r.content_range)), "contentRange");
  // JavaScript gets the length as a double, which is exact up to 9007199254740992 (2 to the power
  // 53).
  if (r.content_length)
    js::check(napi_set_named_property(env, obj, "contentLength", js::number(env, static_cast<double>(*r.content_length))),
              "contentLength");
  if (body) js::check(napi_set_named_property(env, obj, "body", js::buffer(env, *body)), "body");
  if (stream_id) js::check(napi_set_named_property(env, obj, "streamId", js::number(env, *stream_id)), "streamId");
  return obj;
}

// Closes the stream when its account scope ends (sign-out, switch, shutdown).
asio::awaitable<void> watch_stream_scope(std::weak_ptr<Native> weak, uint32_t id, std::weak_ptr<OpenStream> stream,
                                         base::async::CancellationToken token) {
  co_await token.cancelled();
  auto n = weak.lock();
  if (!n) co_return;
  std::shared_ptr<OpenStream> gone;
  {
    std::lock_guard lk(n->media->m);
    auto it = n->media->streams.find(id);
    // The id may have been released and taken again by a newer stream, so the entry is removed
    // only if it still holds the very stream this watcher was started for. A stream already gone
    // locks to null and matches no entry.
    if (it == n->media->streams.end() || it->second != stream.lock()) co_return;
    // Moved out under the lock but destroyed when the coroutine ends, so a last reference does not
    // tear the stream down while the table is locked.
    gone = std::move(it->second);
    n->media->streams.erase(it);
  }
  n->ids->release(id);
}

asio::awaitable<Settled> fetch_media_body(std::shared_ptr<Native> n, std::optional<std::string> account,
                                          std::string url, std::optional<std::string> range,
                                          std::optional<std::string> initiator) {
  auto scope = n->core->shared()->scope_for_account(account);
  if (!scope) co_return Settled::failure("[Auth:unauthenticated] no active account");
  auto got = co_await dc::net::media_gateway::fetch(n->core->requests, scope, n->core->media, std::move(url),
                                                     std::move(range), std::move(initiator), std::nullopt);
  if (!got) co_return Settled::failure(core_error_text(got.error()));
  auto r = std::make_shared<dc::net::media_gateway::MediaResponse>(std::move(*got));
  // A response with neither body nor stream is answered as an empty body, so JavaScript gets a
  // Buffer of length 0 instead of a missing property.
  if (r->body || !r->stream) {
    std::string bytes = r->body ? std::move(*r->body) : std::string();
    co_return Settled::value([r, bytes = std::move(bytes)](napi_env env) {
      return media_object(env, *r, bytes, std::nullopt);
    });
  }
  auto stream = std::make_shared<OpenStream>();
  stream->body = std::move(r->stream);
  // The reply keeps r alive for its status and headers; the stream itself now belongs to the
  // OpenStream alone.
  r->stream.reset();
  stream->scope_token = scope->cancel_token();
  // Checked before an id is taken, so this way out has no id or table entry to undo.
  if (stream->scope_token.is_cancelled()) co_return Settled::failure("[Auth:unauthenticated] no active account");
  uint32_t id = n->ids->take();
  {
    std::lock_guard lk(n->media->m);
    n->media->streams[id] = stream;
  }
  // The watcher may wait as long as the account stays signed in; with weak pointers it keeps
  // neither the core nor a finished stream alive meanwhile.
  std::weak_ptr<Native> weak = n;
  auto ex = co_await asio::this_coro::executor;
  auto watcher = watch_stream_scope(weak, id, stream, stream->scope_token);
  asio::co_spawn(ex, std::move(watcher), asio::detached);
  co_return Settled::value([r, id](napi_env env) { return media_object(env, *r, std::nullopt, id); });
}

asio::awaitable<Settled> m_fetch_media(Ctx& c, std::optional<std::string> account, std::string url,
                                       std::optional<std::string> range, std::optional<std::string> initiator) {
  return fetch_media_body(c.n, std::move(account), std::move(url), std::move(range), std::move(initiator));
}

asio::awaitable<std::optional<dc::net::http::Outcome<std::string>>> read_chunk(std::shared_ptr<OpenStream> s) {
  auto next = co_await s->body->read_some();
  co_return std::optional<dc::net::http::Outcome<std::string>>(std::move(next));
}

asio::awaitable<Settled> read_media_body(std::shared_ptr<Native> n, uint32_t id) {
  std::shared_ptr<OpenStream> s;
  {
    // The mutex is let go before the first co_await; the shared pointer keeps the stream alive
    // even if it leaves the table during the read.
    std::lock_guard lk(n->media->m);
    auto it = n->media->streams.find(id);
    if (it != n->media->streams.end()) s = it->second;
  }
  if (!s) co_return Settled::value([](napi_env env) { return js::null(env); });
  auto permit = co_await s->read_lock.lock();
  // Asked again after the wait for the lock: with two reads queued, the first may have met the end
  // and reset the body, and the second then settles with null.
  if (!s->body || s->scope_token.is_cancelled()) {
    drop_stream(*n, id);
    co_return Settled::value([](napi_env env) { return js::null(env); });
  }
  auto token = s->scope_token;
  auto reading = read_chunk(s);
  auto ended = token.cancelled();
  // Whichever finishes first wins and the other is cancelled: index 0 is a chunk or a read error,
  // index 1 the end of the scope. Without the race a read from a silent server would outlive the
  // sign-out.
  auto raced = co_await (std::move(reading) || std::move(ended));
  if (raced.index() == 1) {
    s->body.reset();
    drop_stream(*n, id);
    co_return Settled::value([](napi_env env) { return js::null(env); });
  }
  // read_chunk fills its optional whenever it returns, so index 0 can be dereferenced without a
  // check.
  auto& next = *std::get<0>(raced);
  if (!next.ok()) {
    std::string msg = "[Network:storage_body_failed] " + next.failure().message;
    // The body goes while the read lock is still held, so a read waiting behind this one finds no
    // body and does not touch the failed stream.
    s->body.reset();
    drop_stream(*n, id);
    co_return Settled::failure(msg);
  }
  std::string chunk = std::move(next.value());
  // An empty chunk marks the end of the body; JavaScript sees null and must not take it for an
  // error.
  if (chunk.empty()) {
    s->body.reset();
    drop_stream(*n, id);
    co_return Settled::value([](napi_env env) { return js::null(env); });
  }
  co_return Settled::value([chunk = std::move(chunk)](napi_env env) { return js::buffer(env, chunk); });
}

asio::awaitable<Settled> m_read_media(Ctx& c, uint32_t id) { return read_media_body(c.n, id); }

}  // namespace corvane_bridge
