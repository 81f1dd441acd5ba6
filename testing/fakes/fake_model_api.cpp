/*
 * Serves scripted model replies over HTTP on the loopback address, from an io_context run by one
 * background thread. A coroutine per connection reads a request, has take() record it and claim
 * the next reply of the shared script, then sends the reply rendered by the model_script
 * functions, whole or as chunked events. The caller's threads and the server thread share the
 * script, the counters, the records and the log, guarded by one mutex, and a condition variable
 * announces new requests. The port is known once start() has returned, and stop() joins the thread
 * before freeing what it uses.
 */
#include "testing/fakes/fake_model_api.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace corvane_testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using nlohmann::json;

// Without a '?', find returns npos and substr keeps the whole target, so "/v1/messages?beta=true"
// and "/v1/messages" take the same route.
std::string path_only(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

struct FakeModelApi::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::deque<ScriptReply> script;  // replies not yet given
  // Counts on across append_replies, so an appended reply is numbered as if it had been in the
  // script from the start.
  size_t given = 0;                // index of the next reply
  int model_calls = 0;
  std::vector<json> records;
  std::string log_path;
  std::ofstream log;

  // Declared before the acceptor, which refers to it: members are destroyed in reverse order, so
  // the context goes last of the two.
  std::unique_ptr<net::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  uint16_t port = 0;

  // Records the request and takes the reply for it under one lock, so the order
  // of replies is the order of arrival.
  struct Decision {
    std::string api;
    int number = 0;
    // Empty for other paths and for a model call that finds the script used up; serve() tells the
    // two apart by api.
    std::optional<ScriptReply> reply;
  };

  Decision take(const http::request<http::string_body>& req) {
    Decision d;
    const std::string path = path_only(std::string(req.target()));
    const bool post = req.method() == http::verb::post;
    d.api = post && path == "/v1/messages" ? "messages" : post && path == "/v1/responses" ? "responses" : "other";
    // With exceptions off, bad input gives a discarded value instead of a throw; the raw text is
    // then recorded as a JSON string, so a GET without a body records "".
    json body = json::parse(req.body(), nullptr, false);
    if (body.is_discarded()) body = req.body();
    std::lock_guard lock(mu);
    // The numbers differ in what they count: if a 404 request comes first and a model call second,
    // the second record has n 2 and reply 0, and its call number is 1.
    json record = {{"n", records.size() + 1},
                   {"method", std::string(req.method_string())},
                   {"path", std::string(req.target())},
                   {"api", d.api},
                   {"reply", nullptr},
                   {"body", std::move(body)}};
    if (d.api != "other") {
      d.number = ++model_calls;
      if (!script.empty()) {
        record["reply"] = given++;
        d.reply = std::move(script.front());
        script.pop_front();
      }
    }
    if (log.is_open()) {
      log << record.dump() << '\n';
      log.flush();
    }
    records.push_back(std::move(record));
    changed.notify_all();
    return d;
  }

  static net::awaitable<void> write_json(beast::tcp_stream& stream, unsigned version, bool keep_alive, int status,
                                         const std::string& content_type,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         std::string body) {
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    res.set(http::field::content_type, content_type);
    // set() replaces a field of the same name, so a scripted Content-Type wins over the one above,
    // and of two equal names the later wins.
    for (const auto& [k, v] : headers) res.set(k, v);
    res.keep_alive(keep_alive);
    res.body() = std::move(body);
    res.prepare_payload();
    co_await http::async_write(stream, res, net::use_awaitable);
  }

  net::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Lives outside the loop because a read may take in bytes of the next request on a kept-alive
    // connection; a fresh buffer would lose them.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 256 << 20 is 256 MiB. Beast's default limit for request bodies is 1 MB, which a long
      // conversation can exceed.
      parser.body_limit(256u << 20);
      beast::error_code ec;
      co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      auto req = parser.release();
      const bool keep_alive = req.keep_alive();
      Decision d = take(req);
      // Named locals: GCC 12 mishandles literals and braced temporaries in co_await operands.
      const std::string json_type = "application/json";
      const std::vector<std::pair<std::string, std::string>> no_headers;
      if (d.api == "other") {
        const std::string path = path_only(std::string(req.target()));
        if (req.method() == http::verb::post && path == "/v1/messages/count_tokens") {
          std::string body = R"({"input_tokens":10})";
          co_await write_json(stream, req.version(), keep_alive, 200, json_type, no_headers, std::move(body));
        } else {
          std::string body =
              json{{"type", "error"}, {"error", {{"type", "not_found_error"}, {"message", "fake-model-api: no route " + path}}}}.dump();
          co_await write_json(stream, req.version(), keep_alive, 404, json_type, no_headers, std::move(body));
        }
      } else {
        // Parsed again because take() moved its own copy into the record. A body that is not JSON
        // gives a non-object, which the renderers answer with a fallback model and no streaming.
        json request = json::parse(req.body(), nullptr, false);
        const bool responses = d.api == "responses";
        RenderedReply out;
        if (!d.reply) {
          out = render_script_exhausted(responses, d.number);
        } else {
          if (d.reply->hang || d.reply->delay.count() > 0) {
            net::steady_timer timer(stream.get_executor());
            // A hang wins over a delay. Its timer lies at the end of the clock's range, so the
            // coroutine stays suspended here, without blocking other connections, until stop()
            // destroys the context.
            if (d.reply->hang)
              timer.expires_at(net::steady_timer::time_point::max());
            else
              timer.expires_after(d.reply->delay);
            co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
          }
          out = responses ? render_responses_reply(*d.reply, request, d.number)
                          : render_messages_reply(*d.reply, request, d.number);
        }
        if (!out.stream) {
          co_await write_json(stream, req.version(), keep_alive, out.status, out.content_type, out.headers, out.body);
        } else {
          // The status can be fixed at 200 because scripted errors are rendered without streaming.
          // The header goes out alone, hence the empty body type; the events follow as hand-made
          // chunks, and the last chunk marks the end so the connection can be reused.
          http::response<http::empty_body> res{http::status::ok, req.version()};
          res.set(http::field::content_type, out.content_type);
          res.set(http::field::cache_control, "no-cache");
          for (const auto& [k, v] : out.headers) res.set(k, v);
          res.keep_alive(keep_alive);
          res.chunked(true);
          http::response_serializer<http::empty_body> sr{res};
          co_await http::async_write_header(stream, sr, net::use_awaitable);
          for (const auto& event : out.events)
            co_await net::async_write(stream, http::make_chunk(net::buffer(event)), net::use_awaitable);
          co_await net::async_write(stream, http::make_chunk_last(), net::use_awaitable);
        }
      }
      if (!keep_alive) {
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
    }
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor->async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      net::co_spawn(acceptor->get_executor(), serve(std::move(socket)), [](std::exception_ptr) {
        // A peer that hangs up mid-reply ends only its own connection.
      });
    }
  }
};

FakeModelApi::FakeModelApi(std::vector<ScriptReply> script) : impl_(std::make_unique<Impl>()) {
  impl_->script.assign(std::make_move_iterator(script.begin()), std::make_move_iterator(script.end()));
}

FakeModelApi::FakeModelApi(const nlohmann::json& script) : FakeModelApi(parse_model_script(script)) {}

FakeModelApi::~FakeModelApi() { stop(); }

void FakeModelApi::set_log_file(std::string path) {
  std::lock_guard lock(impl_->mu);
  impl_->log_path = std::move(path);
}

// Needs a stopped server. After a stop() it can start again, with records and counters carried on.
// If the log cannot be opened, io is still null and start() can be retried; if bind fails, io is
// set and stop() has to come first.
void FakeModelApi::start(uint16_t port) {
  if (impl_->io) throw std::logic_error("fake model api: already started");
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->log_path.empty()) {
      impl_->log.open(impl_->log_path, std::ios::trunc);
      if (!impl_->log) throw std::runtime_error("fake model api: cannot open log " + impl_->log_path);
    }
  }
  impl_->io = std::make_unique<net::io_context>(1);
  impl_->acceptor = std::make_unique<tcp::acceptor>(*impl_->io);
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
  impl_->acceptor->open(endpoint.protocol());
  impl_->acceptor->set_option(net::socket_base::reuse_address(true));
  impl_->acceptor->bind(endpoint);
  impl_->acceptor->listen();
  impl_->port = impl_->acceptor->local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  net::co_spawn(*impl_->io, impl_->accept_loop(), net::detached);
  impl_->thread = std::thread([io = impl_->io.get()] { io->run(); });
}

// Does nothing when not started. The thread is not joinable if start() threw after creating the
// context, for example on a port in use.
void FakeModelApi::stop() {
  if (!impl_->io) return;
  impl_->io->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->acceptor.reset();
  // Destroying the context destroys the suspended connections, closing them.
  impl_->io.reset();
  std::lock_guard lock(impl_->mu);
  if (impl_->log.is_open()) impl_->log.close();
}

uint16_t FakeModelApi::port() const { return impl_->port; }

std::string FakeModelApi::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeModelApi::append_replies(std::vector<ScriptReply> replies) {
  std::lock_guard lock(impl_->mu);
  for (auto& r : replies) impl_->script.push_back(std::move(r));
}

std::vector<json> FakeModelApi::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

std::vector<json> FakeModelApi::model_requests() const {
  std::lock_guard lock(impl_->mu);
  std::vector<json> out;
  for (const auto& r : impl_->records)
    if (r["api"] != "other") out.push_back(r);
  return out;
}

// Counts from construction, not from this call, so it returns at once if enough calls have already
// arrived. Returns false when the timeout passes first.
bool FakeModelApi::wait_for_model_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return static_cast<size_t>(impl_->model_calls) >= count; });
}

}  // namespace corvane_testing
