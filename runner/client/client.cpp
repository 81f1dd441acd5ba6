#include "runner/client/client.h"
#include "base/percent.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/files/unique_fd.h"
#include "base/json/read.h"
#include "base/process/process.h"
#include "base/process/running_program.h"
#include "runner/config/daemon_file.h"
#include "runner/config/home.h"
#include "runner/protocol/wire.h"

namespace runner::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using json = nlohmann::json;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kClosed = "daemon connection closed";
constexpr std::size_t kMaxMessage = 256u << 20;
constexpr const char* kUnanswered = "no answer";
constexpr std::chrono::seconds kAnswerLimit{5};

// The stream's deadline passed: Beast says so as a timeout, or, when the
// expiry closed the socket under an operation, as that operation's abort.
bool expired(const boost::system::error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::operation_aborted;
}

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Spare texts kept for the next messages (`Client::recycle`).
constexpr size_t kSpareTexts = 8;

// A message read into a text, piece by piece, over what the text held before
// (a text given back is room already), with each byte of further room
// cleared once: a text grows only to make room (which clears it), and is cut
// to what was read at the end. Asio's own string buffer clears the room for
// the whole rest of the message at every piece.
class TextReadBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;
  explicit TextReadBuffer(std::string& text) : text_(text), size_(0) {}
  size_t size() const { return size_; }
  size_t max_size() const { return text_.max_size(); }
  size_t capacity() const { return text_.capacity(); }
  const_buffers_type data() const { return {text_.data(), size_}; }
  mutable_buffers_type prepare(size_t n) {
    if (n > max_size() - size_) throw std::length_error("text read buffer too long");
    if (text_.size() < size_ + n) text_.resize(size_ + n);
    return {text_.data() + size_, n};
  }
  void commit(size_t n) { size_ += std::min(n, text_.size() - size_); }
  void consume(size_t n) {
    n = std::min(n, size_);
    text_.erase(0, n);
    size_ -= n;
  }
  // The text holds what was read, and no more.
  void finish() { text_.resize(size_); }

 private:
  std::string& text_;
  size_t size_;
};
}  // namespace

// One reply slot: filled once, awaited once. A text slot keeps the result as
// the JSON text it came in, for a caller that reads it with a reader of its
// own, and tells its first bytes apart as soon as they are in.
struct Client::TextCall::Slot {
  Slot(asio::any_io_executor ex, bool text, size_t head = 0)
      : ready(ex, 1), head_ready(ex, 1), wants_text(text), head_bytes(head) {}
  std::mutex mu;
  std::optional<base::Result<json>> reply;
  std::optional<base::Result<ResultText>> text_reply;
  std::optional<base::Result<std::string>> head_reply;
  Signal ready, head_ready;
  const bool wants_text;
  const size_t head_bytes;

  void fill(base::Result<json> r) {
    bool head;
    {
      std::lock_guard lock(mu);
      if (reply || text_reply) return;
      if (wants_text) {
        ResultText t;
        if (r) {
          t.text = r->dump();
          t.size = t.text.size();
          head = head_locked(t.result());
          text_reply.emplace(std::move(t));
        } else {
          head = head_locked(r.error());
          text_reply.emplace(std::move(r).error());
        }
      } else {
        head = false;
        reply.emplace(std::move(r));
      }
    }
    if (head) (void)head_ready.try_send(boost::system::error_code{});
    (void)ready.try_send(boost::system::error_code{});
  }
  void fill_text(ResultText t) {
    bool head;
    {
      std::lock_guard lock(mu);
      if (reply || text_reply) return;
      head = head_locked(t.result());
      text_reply.emplace(std::move(t));
    }
    if (head) (void)head_ready.try_send(boost::system::error_code{});
    (void)ready.try_send(boost::system::error_code{});
  }
  // The result's first bytes while the rest is still coming.
  void fill_head(std::string_view first) {
    bool head;
    {
      std::lock_guard lock(mu);
      head = head_locked(first);
    }
    if (head) (void)head_ready.try_send(boost::system::error_code{});
  }

 private:
  bool head_locked(std::string_view first) {
    if (head_reply) return false;
    head_reply.emplace(std::string(first.substr(0, head_bytes)));
    return true;
  }
  bool head_locked(const base::Error& e) {
    if (head_reply) return false;
    head_reply.emplace(e);
    return true;
  }
};

namespace {
using Slot = Client::TextCall::Slot;

// Where the result of a successful response as the daemon writes it,
// `{"type":"response","id":"N","result":…`, begins, and its id; nothing for any
// other frame, or while the text holds too little of the frame to tell.
std::optional<std::pair<std::string_view, size_t>> response_result_start(std::string_view text) {
  constexpr std::string_view head = R"({"type":"response","id":")";
  constexpr std::string_view mid = R"(","result":)";
  if (!text.starts_with(head)) return std::nullopt;
  std::string_view rest = text.substr(head.size());
  auto quote = rest.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  std::string_view id = rest.substr(0, quote);
  if (id.find('\\') != std::string_view::npos) return std::nullopt;
  if (!rest.substr(quote).starts_with(mid)) return std::nullopt;
  return std::pair{id, head.size() + quote + mid.size()};
}

// The result text of a whole successful response as the daemon writes it,
// `{"type":"response","id":"N","result":…}`, without parsing it: the id and
// where the result lies; nothing for any other frame, which then takes the
// full reader.
std::optional<std::pair<std::string_view, std::pair<size_t, size_t>>> response_result_text(std::string_view text) {
  auto start = response_result_start(text);
  if (!start || !text.ends_with('}') || text.size() < start->second + 1) return std::nullopt;
  return std::pair{start->first, std::pair{start->second, text.size() - start->second - 1}};
}
}  // namespace

struct Client::State : std::enable_shared_from_this<Client::State> {
  explicit State(asio::any_io_executor ex)
      : strand(asio::make_strand(ex)), ws(strand), wake(strand, 1), events_ready(ex, 1) {}

  asio::strand<asio::any_io_executor> strand;
  websocket::stream<beast::tcp_stream> ws;
  Signal wake;  // a send wakes an idle writer (one kept when it is not waiting yet)
  std::atomic<std::uint64_t> next_id{1};

  std::mutex mu;  // guards everything below; never held across a wait
  std::deque<std::string> outgoing;
  bool writer_idle = false;
  bool writer_done = false;
  bool reader_done = false;
  std::unordered_map<std::string, std::shared_ptr<Slot>> pending;
  std::vector<std::string> spare;  // texts given back for the next messages
  std::deque<runner::protocol::EventEnvelope> events;
  Signal events_ready;

  void wake_writer() {
    auto self = shared_from_this();
    asio::post(strand, [self] { (void)self->wake.try_send(boost::system::error_code()); });
  }

  // False when the writer has ended.
  bool push(std::string text) {
    bool wake_it = false;
    {
      std::lock_guard lock(mu);
      if (writer_done) return false;
      outgoing.push_back(std::move(text));
      wake_it = writer_idle;
      writer_idle = false;
    }
    if (wake_it) wake_writer();
    return true;
  }

  void abort() {
    auto self = shared_from_this();
    asio::post(strand, [self] {
      boost::system::error_code ec;
      beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws).socket().close(ec);
      {
        std::lock_guard lock(self->mu);
        self->writer_done = true;
      }
      (void)self->wake.try_send(boost::system::error_code());
    });
  }

  static awaitable<void> run_writer(std::shared_ptr<State> s) {
    for (;;) {
      std::string text;
      {
        std::lock_guard lock(s->mu);
        if (s->writer_done) break;
        if (s->outgoing.empty()) {
          s->writer_idle = true;
        } else {
          text = std::move(s->outgoing.front());
          s->outgoing.pop_front();
        }
      }
      if (text.empty()) {
        co_await s->wake.async_receive(use_tuple);
        continue;
      }
      s->ws.text(true);
      auto [ec, n] = co_await s->ws.async_write(asio::buffer(text), use_tuple);
      if (ec) break;
    }
    std::lock_guard lock(s->mu);
    s->writer_done = true;
    s->outgoing.clear();
  }

  static awaitable<void> run_reader(std::shared_ptr<State> s) {
    // Each message is read into a text of its own, which a reply read as text
    // takes over without a copy; the next gets room for a little more than
    // the last (pages of one reply grow a little), so it needs no move, in a
    // text given back when there is one (its memory is in use already).
    size_t room = 0;
    for (;;) {
      std::string text = s->spare_text(room);
      TextReadBuffer buf(text);
      // Read in the pieces that arrive, so a text reply's first bytes can be
      // handed on while the rest is still coming.
      boost::system::error_code ec;
      bool looked = false;
      do {
        auto [e, n] = co_await s->ws.async_read_some(buf, 0, use_tuple);
        ec = e;
        if (ec) break;
        if (!looked && s->ws.got_text() && !s->ws.is_message_done())
          looked = s->look_at_start(std::string_view(text).substr(0, buf.size()));
      } while (!s->ws.is_message_done());
      buf.finish();
      if (ec) break;
      room = text.size() + text.size() / 4;
      if (s->ws.got_text()) s->on_text(text);
    }
    std::unordered_map<std::string, std::shared_ptr<Slot>> waiting;
    {
      std::lock_guard lock(s->mu);
      s->reader_done = true;
      waiting.swap(s->pending);
    }
    for (auto& [id, slot] : waiting) slot->fill(base::Error(kClosed));
    (void)s->events_ready.try_send(boost::system::error_code{});
  }

  // A kept text, else a fresh one with room for `room` bytes; what a kept
  // text holds is room to read over. A kept text as large as the last
  // message (`room` is a quarter more) stays as it is: made larger, it would
  // copy its old bytes to fresh memory.
  std::string spare_text(size_t room) {
    std::string text;
    {
      std::lock_guard lock(mu);
      if (!spare.empty()) {
        text = std::move(spare.back());
        spare.pop_back();
      }
    }
    if (text.capacity() < room - room / 5) {
      text.clear();
      text.reserve(room);
    }
    return text;
  }

  // The start of a message still coming: when it is the response of a call
  // that wants the result's first bytes, they go to it once enough are in.
  // True once nothing more is to be done for this message.
  bool look_at_start(std::string_view text) {
    auto start = response_result_start(text);
    if (!start) {
      // Not a response's start, or not all of it in yet (a first piece is seldom that short).
      constexpr std::string_view head = R"({"type":"response","id":")";
      size_t n = std::min(head.size(), text.size());
      return text.size() >= 64 || head.substr(0, n) != text.substr(0, n);
    }
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(std::string(start->first));
      if (it == pending.end() || !it->second->wants_text || it->second->head_bytes == 0) return true;
      slot = it->second;
    }
    if (text.size() - start->second < slot->head_bytes) return false;
    slot->fill_head(text.substr(start->second));
    return true;
  }

  // `text` may be taken (a reply read as text).
  void on_text(std::string& text) {
    using runner::protocol::WireMsg;
    if (auto raw = response_result_text(text)) {
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard lock(mu);
        auto it = pending.find(std::string(raw->first));
        if (it != pending.end() && it->second->wants_text) {
          slot = std::move(it->second);
          pending.erase(it);
        }
      }
      if (slot) {
        // The result is the frame's text less its head and closing brace, left in place.
        auto [at, size] = raw->second;
        slot->fill_text(ResultText{std::move(text), at, size});
        return;
      }
    }
    auto msg = runner::protocol::parse_wire_msg(text);
    if (!msg.ok()) return;  // not a wire message: ignored
    if (auto* resp = msg->get<WireMsg::Response>()) {
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard lock(mu);
        auto it = pending.find(resp->id);
        if (it == pending.end()) return;
        slot = std::move(it->second);
        pending.erase(it);
      }
      if (resp->error)
        slot->fill(base::Error(*resp->error));
      else
        slot->fill(resp->result ? std::move(*resp->result) : json(nullptr));
    } else if (auto* ev = msg->get<WireMsg::Event>()) {
      {
        std::lock_guard lock(mu);
        events.push_back(std::move(*ev));
      }
      (void)events_ready.try_send(boost::system::error_code{});
    }
  }
};

Client::Client(std::shared_ptr<State> s) : s_(std::move(s)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&& o) noexcept {
  if (this != &o) {
    if (s_) s_->abort();
    s_ = std::move(o.s_);
  }
  return *this;
}
Client::~Client() {
  if (s_) s_->abort();
}

std::string urlencode(std::string_view s) { return base::percent::encode_component(s); }

namespace {
constexpr std::size_t kMaxReplyBytes = 256u << 20;
}  // namespace

awaitable<base::Result<Client>> Client::connect(std::uint16_t port, std::string token) {
  co_return co_await open(port, std::move(token), false);
}

awaitable<base::Result<Client>> Client::connect_bearer(std::uint16_t port, std::string token) {
  co_return co_await open(port, std::move(token), true);
}

awaitable<base::Result<Client>> Client::open(std::uint16_t port, std::string token, bool bearer) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<State>(ex);
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  // A stopped daemon still accepts on its socket: bound the connect and the handshake.
  beast::get_lowest_layer(s->ws).expires_after(kAnswerLimit);
  auto [cec] = co_await beast::get_lowest_layer(s->ws).async_connect(ep, use_tuple);
  if (expired(cec)) co_return base::Error(kUnanswered);
  if (cec) co_return base::Error(cec.message());
  // Asio opens sockets without close-on-exec; a program we start must not hold the daemon's connection.
  int fd = beast::get_lowest_layer(s->ws).socket().native_handle();
  (void)::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  beast::get_lowest_layer(s->ws).socket().set_option(tcp::no_delay(true));
  // The daemon's largest reply is a whole 100 MB file in base64; Beast's own
  // default (16 MiB) would end the connection on far smaller ones.
  s->ws.read_message_max(kMaxReplyBytes);
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::string target = bearer ? std::string("/ws") : "/ws?token=" + urlencode(token);
  if (bearer) {
    s->ws.set_option(websocket::stream_base::decorator(
        [auth = "Bearer " + token](websocket::request_type& req) { req.set(beast::http::field::authorization, auth); }));
  }
  // A whole session history comes back as one message.
  s->ws.read_message_max(kMaxMessage);
  auto [hec] = co_await s->ws.async_handshake(host, target, use_tuple);
  if (expired(hec)) co_return base::Error(kUnanswered);
  if (hec) co_return base::Error(hec.message());
  beast::get_lowest_layer(s->ws).expires_never();
  asio::co_spawn(s->strand, State::run_writer(s), asio::detached);
  asio::co_spawn(s->strand, State::run_reader(s), asio::detached);
  co_return Client(s);
}

namespace {
struct HomeConnect {
  base::Result<Client> client;
  bool unanswered = false;  // a daemon is there but does not answer
};

base::Error unanswered_error(std::optional<std::uint32_t> pid) {
  std::string who = pid ? fmt::format("the daemon (pid {})", *pid) : std::string("the daemon");
  return base::Error(fmt::format("{} did not answer within {} s; see {}", who, kAnswerLimit.count(),
                                 config::log_path().string()));
}

awaitable<HomeConnect> connect_home(std::filesystem::path home) {
  // The daemon writes well under 1 KiB.
  auto text = base::files::read_stored_file(config::daemon_file_path(home), 64u << 10);
  if (!text) co_return HomeConnect{base::Error("daemon is not running", std::move(text).error())};
  if (auto parsed = base::json::parse_value(*text); !parsed) co_return HomeConnect{std::move(parsed).error()};
  auto file = config::parse_daemon_file(*text);
  if (!file || !file->port || *file->port == 0) co_return HomeConnect{base::Error("daemon.json has no port")};
  auto c = co_await Client::connect(*file->port, file->token.value_or(std::string()));
  if (!c) {
    if (c.error().message() == kUnanswered) co_return HomeConnect{unanswered_error(file->pid), true};
    co_return HomeConnect{std::move(c)};
  }
  // The first reply is bounded too: a daemon that completed the handshake may still hang.
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (c->request("ping", json::object()) || base::Clock::system()->wait_for(kAnswerLimit));
  if (first.index() == 1) co_return HomeConnect{unanswered_error(file->pid), true};
  co_return HomeConnect{std::move(c)};
}
}  // namespace

awaitable<base::Result<Client>> Client::connect_from_home() { co_return (co_await connect_home(config::home())).client; }

awaitable<base::Result<Client>> Client::connect_from_home(std::filesystem::path home) {
  co_return (co_await connect_home(std::move(home))).client;
}

namespace {
// Sends one request with a fresh id for `slot`; false when the connection is gone.
bool send_request(const std::shared_ptr<Client::State>& s, const std::shared_ptr<Slot>& slot, std::string method,
                  json params);
// Sends one request with a fresh id and waits until its slot is filled (or the
// connection is gone: then nothing).
awaitable<std::shared_ptr<Slot>> exchange(const std::shared_ptr<Client::State>& s, std::string method, json params,
                                          bool text);
}  // namespace

awaitable<base::Result<json>> Client::request(std::string method, json params) {
  auto slot = co_await exchange(s_, std::move(method), std::move(params), false);
  if (!slot) co_return base::Error(kClosed);
  std::lock_guard lock(slot->mu);
  if (!slot->reply) co_return base::Error(kClosed);
  co_return std::move(*slot->reply);
}

awaitable<Client::TextCall> Client::start_text(std::string method, json params, size_t head_bytes) {
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<Slot>(ex, true, head_bytes);
  if (!send_request(s_, slot, std::move(method), std::move(params))) slot->fill(base::Error(kClosed));
  co_return TextCall(std::move(slot));
}

awaitable<base::Result<std::string>> Client::TextCall::head() {
  co_await slot_->head_ready.async_receive(use_tuple);
  std::lock_guard lock(slot_->mu);
  if (!slot_->head_reply) co_return base::Error(kClosed);
  co_return std::move(*slot_->head_reply);
}

awaitable<base::Result<Client::ResultText>> Client::TextCall::whole() {
  co_await slot_->ready.async_receive(use_tuple);
  std::lock_guard lock(slot_->mu);
  if (!slot_->text_reply) co_return base::Error(kClosed);
  co_return std::move(*slot_->text_reply);
}

void Client::recycle(std::string text) {
  if (!s_ || text.capacity() == 0) return;
  std::lock_guard lock(s_->mu);
  if (s_->spare.size() < kSpareTexts) s_->spare.push_back(std::move(text));
}

namespace {
bool send_request(const std::shared_ptr<Client::State>& s, const std::shared_ptr<Slot>& slot, std::string method,
                  json params) {
  if (!s) return false;
  std::string id = std::to_string(s->next_id.fetch_add(1));
  {
    std::lock_guard lock(s->mu);
    if (s->reader_done) return false;
    s->pending.emplace(id, slot);
  }
  std::string text =
      runner::protocol::WireMsg(runner::protocol::WireMsg::Request{id, std::move(method), std::move(params)}).to_json();
  if (!s->push(std::move(text))) {
    std::lock_guard lock(s->mu);
    s->pending.erase(id);
    return false;
  }
  return true;
}

awaitable<std::shared_ptr<Slot>> exchange(const std::shared_ptr<Client::State>& s, std::string method, json params,
                                          bool text_result) {
  auto slot = std::make_shared<Slot>(co_await asio::this_coro::executor, text_result);
  if (!send_request(s, slot, std::move(method), std::move(params))) co_return nullptr;
  co_await slot->ready.async_receive(use_tuple);
  co_return slot;
}
}  // namespace

awaitable<std::optional<runner::protocol::EventEnvelope>> Client::next_event() {
  Events ev = events();
  co_return co_await ev.next();
}

awaitable<std::optional<runner::protocol::EventEnvelope>> Client::Events::next() {
  auto s = s_;
  if (!s) co_return std::nullopt;
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      if (!s->events.empty()) {
        auto e = std::move(s->events.front());
        s->events.pop_front();
        co_return e;
      }
      if (s->reader_done) co_return std::nullopt;
    }
    co_await s->events_ready.async_receive(use_tuple);
  }
}

base::Result<void> spawn_detached_daemon() {
  auto home = config::home();
  BASE_TRY(config::create_private_dirs(home));
  BASE_ASSIGN_OR_RETURN(auto log, config::open_log());
  // After a self-update replaced the file, the path holds the new executable,
  // which is the one to start.
  auto self = base::process::running_program(0);
  if (!self) return base::Error("locate tavik executable: /proc/self/exe cannot be read");
  const std::filesystem::path& exe = self->path;

  // A session of its own: no controlling terminal, so the terminal's job
  // control (SIGTTIN/SIGTTOU, the hang-up when it closes) never reaches it.
  base::process::Command cmd(exe.string());
  cmd.arg("daemon").stdin_from(base::process::Stdio::kNull).stdout_to_fd(log.get()).stderr_to_fd(log.get()).new_session();
  auto child = base::process::spawn(cmd);
  if (!child) return base::Error("start daemon", std::move(child).error());
  return base::ok();
}

awaitable<base::Result<std::optional<Client>>> connect_if_running() {
  auto home = co_await connect_home(config::home());
  if (home.unanswered) co_return std::move(home.client).error();
  if (!home.client) co_return std::optional<Client>();
  co_return std::optional<Client>(std::move(*home.client));
}

awaitable<base::Result<Client>> connect_or_start() {
  auto home = co_await connect_home(config::home());
  if (home.client || home.unanswered) co_return std::move(home.client);
  if (auto started = spawn_detached_daemon(); !started) co_return std::move(started).error();
  co_return co_await wait_for_daemon();
}

awaitable<base::Result<Client>> wait_for_daemon() {
  auto clock = base::Clock::system();
  for (int attempt = 0; attempt < 80; ++attempt) {
    (void)co_await clock->wait_for(std::chrono::milliseconds(100));
    auto c = co_await connect_home(config::home());
    if (c.client || c.unanswered) co_return std::move(c.client);
  }
  co_return base::Error(fmt::format("daemon did not start; see {}", config::log_path().string()));
}

}  // namespace runner::client
