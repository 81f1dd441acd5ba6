/*
 * Runs one prompt, a chat loop or an attach loop against the daemon, with everything a loop reacts
 * to arriving through one channel. A pump coroutine puts client events in it, the signal handler
 * puts Ctrl-C presses, and a detached thread puts the answer to a permission question; `next`
 * hands them out one at a time. `follow_turn` subscribes, sends the prompt, then filters items by
 * session and turn until its own turn ends. Blocking terminal reads run on separate threads, and
 * an eventfd stops the reader of a pending question. `run_chat` keeps one feed across its turns,
 * so it must outlive each `follow_turn` call.
 */
#include "runner/cli/follow.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/channel.h"
#include "base/files/env.h"
#include "base/files/unique_fd.h"
#include "base/utf8.h"
#include "runner/cli/render.h"
#include "runner/cli/text.h"

namespace runner::cli {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::json;
using runner::protocol::AgentEvent;
using runner::protocol::EventEnvelope;

namespace {

constexpr std::size_t kMaxLine = 1u << 20;  // one typed line: a chat prompt or an answer

void write_err(std::string_view s) {
  (void)std::fwrite(s.data(), 1, s.size(), stderr);
  // Prompts such as "› " end without a newline, so they are pushed out before the code waits for
  // input.
  std::fflush(stderr);
}

// One line from `fd` without its "\n"; nothing at the end of input before any byte.
// A line past `kMaxLine` bytes is an error.
// With `stop_fd`, "stopped" once it turns readable before the line is complete.
base::Result<std::optional<std::string>> read_line(int fd, int stop_fd = -1) {
  std::string line;
  char c;
  for (;;) {
    if (stop_fd >= 0) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Error::from_errno(errno);
      }
      // Tested before the input, so when both are ready the stop wins and the typed bytes stay
      // unread. Any `revents` bit counts, including a hangup or an error.
      if (p[1].revents) return base::Error("stopped");
    }
    // One byte at a time, because no buffer survives the call: anything read past the newline
    // would be lost to the next reader of this descriptor.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::from_errno(errno);
    }
    if (n == 0) {
      // Input "abc" without a newline yields "abc" here, and the following call yields nothing.
      if (line.empty()) return std::optional<std::string>();
      break;
    }
    if (c == '\n') break;
    // The size is tested before the byte is added, so a line of exactly 1048576 bytes passes and
    // one more byte fails.
    if (line.size() >= kMaxLine) return base::Error(fmt::format("line over {} bytes", kMaxLine));
    line.push_back(c);
  }
  return std::optional<std::string>(std::move(line));
}

// Runs `f` on a thread of its own and waits for its result without holding a runtime thread.
template <class T, class F>
awaitable<std::optional<T>> off_runtime(F f) {
  auto pair = base::async::oneshot<T>();
  // The thread is detached and may outlive the awaiting coroutine, so `f` must own whatever it
  // uses.
  std::thread([tx = std::move(pair.first), f = std::move(f)]() mutable { tx.send(f()); }).detach();
  co_return co_await pair.second.wait();
}

}  // namespace

struct EventFeed::State : std::enable_shared_from_this<EventFeed::State> {
  State(asio::any_io_executor ex, base::async::Sender<Item> t, base::async::Receiver<Item> r)
      : strand(asio::make_strand(ex)), sigs(strand, SIGINT), tx(std::move(t)), rx(std::move(r)) {}
  // Declared before `sigs`, which is constructed from it; members are initialized in declaration
  // order.
  asio::strand<asio::any_io_executor> strand;
  asio::signal_set sigs;
  base::async::Sender<Item> tx;
  base::async::Receiver<Item> rx;
  // Atomic because the command's coroutine sets it while the signal handler reads it on the
  // strand.
  std::atomic<bool> catching{false};
  std::mutex question_mu;
  std::shared_ptr<base::files::UniqueFd> question_stop;  // the pending question's stop switch

  // One `async_wait` reports one signal, so the handler arms itself again after each caught press.
  // It holds only a weak pointer, so a waiting handler does not keep the state alive.
  void arm() {
    std::weak_ptr<State> weak = weak_from_this();
    sigs.async_wait([weak](const boost::system::error_code& ec, int) {
      auto s = weak.lock();
      if (!s || ec) return;
      // 130 is 128 plus SIGINT's number 2, the shell convention for a process ended by Ctrl-C.
      if (!s->catching.load()) exit_now(130);
      s->tx.send(Interrupt{});
      s->arm();
    });
  }
};

namespace {
awaitable<void> pump(client::Client::Events events, base::async::Sender<EventFeed::Item> tx) {
  for (;;) {
    auto env = co_await events.next();
    if (!env) break;
    if (!tx.send(EventFeed::Item(std::move(*env)))) co_return;
  }
  // `State` keeps a sender too, so the end of this coroutine does not close the channel; the
  // explicit item is what wakes a loop waiting in `next`.
  tx.send(EventFeed::Item(EventFeed::Closed{}));
}
}  // namespace

EventFeed::EventFeed(const client::Client& c, asio::any_io_executor ex) {
  auto ch = base::async::channel<Item>();
  s_ = std::make_shared<State>(ex, ch.first, std::move(ch.second));
  // Must follow `make_shared`: inside the constructor of `State`, `weak_from_this` would still be
  // empty.
  s_->arm();
  asio::co_spawn(ex, pump(c.events(), std::move(ch.first)), asio::detached);
}

EventFeed::~EventFeed() {
  drop_question();
  auto s = s_;
  // A signal set is not safe for concurrent use, so the cancel runs on its strand. The captured
  // pointer keeps the state alive until then, and the cancelled handler sees an error and does not
  // arm again.
  asio::post(s->strand, [s] {
    boost::system::error_code ec;
    s->sigs.cancel(ec);
  });
}

void EventFeed::catch_interrupts(bool on) { s_->catching.store(on); }

awaitable<EventFeed::Item> EventFeed::next() {
  auto item = co_await s_->rx.recv();
  if (!item) co_return Item(Closed{});
  co_return std::move(*item);
}

// Matching is exact and case-sensitive after trimming: " yes " allows, while "Y", an empty line or
// a typo denies.
std::string approval_decision(std::string_view line) {
  std::string_view a = base::utf8::trim(line);
  if (a == "a" || a == "y" || a == "yes" || a == "allow") return "allow";
  if (a == "s" || a == "always" || a == "session") return "allow_session";
  return "deny";
}

std::optional<std::string> prompt_terminal_approval(const std::string& question, int stop_fd) {
  write_err(question);
  int fd = base::files::open_file("/dev/tty", O_RDONLY).release();
  base::Result<std::optional<std::string>> line = base::Error("unread");
  if (fd >= 0) {
    line = read_line(fd, stop_fd);
    ::close(fd);
  } else {
    line = read_line(0, stop_fd);
  }
  // The stop may come just after a full line was read. Nobody reads the eventfd, so it remains
  // readable and this poll with no wait still sees it, which keeps a withdrawn question from
  // producing an answer.
  if (stop_fd >= 0) {
    pollfd p{stop_fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) return std::nullopt;
  }
  // A read error or the end of input counts as a refusal.
  if (!line || !*line) return "deny";
  return approval_decision(**line);
}

void EventFeed::ask(const std::string& question, const std::string& request_id) {
  drop_question();
  // Shared with the reader thread, so the descriptor stays open while that thread polls it, even
  // after the feed has let go of it.
  auto stop = std::make_shared<base::files::UniqueFd>(::eventfd(0, EFD_CLOEXEC));
  {
    std::lock_guard lk(s_->question_mu);
    s_->question_stop = stop;
  }
  std::thread([tx = s_->tx, stop, question, request_id] {
    auto decision = prompt_terminal_approval(question, stop->valid() ? stop->get() : -1);
    if (decision) tx.send(Item(Answer{request_id, *decision}));
  }).detach();
}

void EventFeed::drop_question() {
  std::shared_ptr<base::files::UniqueFd> stop;
  {
    std::lock_guard lk(s_->question_mu);
    // Moving the pointer out leaves the field empty, so a repeated call does nothing.
    stop = std::move(s_->question_stop);
  }
  if (stop && stop->valid()) {
    // An eventfd takes an 8-byte integer; adding 1 makes its counter nonzero and so wakes the poll
    // in `read_line`.
    std::uint64_t one = 1;
    ssize_t w = ::write(stop->get(), &one, sizeof one);
    (void)w;
  }
}

awaitable<base::Result<std::string>> follow_turn(client::Client& c, EventFeed& feed, const std::string& session_id,
                                                 const std::string& text, const std::string& mode, bool json_mode) {
  json sub_params = {{"session_id", session_id}};
  // Subscribing comes before the prompt, so the turn's first events are not missed.
  auto sub = co_await c.request("subscribe", std::move(sub_params));
  if (!sub) co_return std::move(sub).error();
  json prompt_params = {{"mode", mode}, {"session_id", session_id}, {"text", text}};
  auto prompted = co_await c.request("session.prompt", std::move(prompt_params));
  if (!prompted) co_return std::move(prompted).error();
  std::string turn_id;
  if (prompted->is_object()) {
    auto it = prompted->find("turn_id");
    if (it != prompted->end() && it->is_string()) turn_id = it->get<std::string>();
  }
  Renderer r;
  r.json = json_mode;
  bool started = false;
  bool interrupted = false;
  // Without a terminal, or in JSON mode, a permission request is only rendered and no answer is
  // sent from here.
  const bool ask = !json_mode && ::isatty(0) == 1;
  feed.catch_interrupts(true);
  // Runs on each return path, so no question outlives the turn and Ctrl-C ends the process again
  // between turns.
  struct Release {
    EventFeed& f;
    ~Release() {
      f.drop_question();
      f.catch_interrupts(false);
    }
  } release{feed};
  for (;;) {
    EventFeed::Item item = co_await feed.next();
    if (auto* a = std::get_if<EventFeed::Answer>(&item)) {
      json approve_params = {{"decision", a->decision}, {"request_id", a->request_id}, {"session_id", session_id}};
      auto approved = co_await c.request("session.approve", std::move(approve_params));
      if (!approved) write_err(dim(fmt::format("[approve failed: {:#}]", approved.error())) + "\n");
      continue;
    }
    if (std::holds_alternative<EventFeed::Interrupt>(item)) {
      if (interrupted) exit_now(130);
      // The first press asks for an abort and keeps following, so the turn's own end event still
      // supplies the outcome; the second press exits at once.
      interrupted = true;
      // An open question goes with the turn.
      feed.drop_question();
      write_err(dim("\n[interrupting… press Ctrl-C again to quit]") + "\n");
      json abort_params = {{"session_id", session_id}};
      auto aborted = co_await c.request("session.abort", std::move(abort_params));
      if (!aborted) co_return std::move(aborted).error();
      continue;
    }
    if (std::holds_alternative<EventFeed::Closed>(item)) co_return base::Error("daemon connection closed");
    const EventEnvelope& env = std::get<EventEnvelope>(item);
    if (env.session_id != session_id) continue;
    const AgentEvent& ev = env.event;
    if (auto* q = ev.get<AgentEvent::Queued>()) {
      if (q->turn_id == turn_id || started) r.render(env, false);
    } else if (auto* t = ev.get<AgentEvent::TurnStarted>()) {
      // Until this turn starts, events of an earlier one are skipped. If "t2" waits behind "t1",
      // output of "t1" stays hidden until the start of "t2" arrives.
      if (t->turn_id == turn_id) started = true;
      if (started) r.render(env, false);
    } else if (auto* t = ev.get<AgentEvent::TurnEnded>()) {
      if (t->turn_id == turn_id) {
        r.render(env, false);
        co_return t->outcome;
      }
      if (started) r.render(env, false);
    } else if (auto* s = ev.get<AgentEvent::Steered>()) {
      // The prompt joined another turn, so this returns without waiting for that turn to end.
      if (s->turn_id == turn_id) {
        r.render(env, false);
        co_return std::string("completed");
      }
      if (started) r.render(env, false);
    } else if (auto* p = ev.get<AgentEvent::PermissionRequest>(); p && !p->decided_by && started && ask) {
      // Reached only for an undecided request. Asking does not block the loop: the reply returns
      // later as an `Answer` item.
      r.render(env, false);
      std::string tool_text = p->title.empty() ? summarize(p->input) : p->title;
      std::string question = fmt::format("allow {}: {} ? [a]llow / allow for [s]ession / [d]eny: ", p->tool, tool_text);
      feed.ask(question, p->request_id);
    } else if (started) {
      r.render(env, false);
    }
  }
}

awaitable<base::Result<void>> run_chat(const Chat& cmd) {
  auto ex = co_await asio::this_coro::executor;
  auto connected = co_await client::connect_or_start();
  if (!connected) co_return std::move(connected).error();
  client::Client c = std::move(*connected);
  EventFeed feed(c, ex);
  auto dir = resolve_cwd(cmd.cwd);
  if (!dir) co_return std::move(dir).error();
  auto opt = [](const Text& t) { return t ? json(*t) : json(nullptr); };
  json params = {{"access", opt(cmd.access)}, {"agent", cmd.agent},        {"cwd", dir->string()},
                 {"effort", opt(cmd.effort)}, {"model", opt(cmd.model)},   {"name", opt(cmd.session)},
                 {"warm", true}};
  auto created = co_await c.request("session.create", std::move(params));
  if (!created) co_return std::move(created).error();
  std::string id;
  if (created->is_object() && created->contains("id") && (*created)["id"].is_string())
    id = (*created)["id"].get<std::string>();
  write_err(dim(fmt::format("chatting with {} · session {} · cwd {} · /exit to quit", cmd.agent, id, dir->string())) +
            "\n");
  for (;;) {
    write_err("\n› ");
    std::function<base::Result<std::optional<std::string>>()> read_stdin = [] { return read_line(0); };
    auto line = co_await off_runtime<base::Result<std::optional<std::string>>>(std::move(read_stdin));
    // Three layers are unwrapped in turn: no result from the thread, a failed read, and the end of
    // input, which ends the chat normally.
    if (!line) co_return base::Error("standard input closed");
    if (!*line) co_return std::move(*line).error();
    if (!**line) co_return base::ok();
    std::string text = std::move(***line);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // Checked before the text goes into JSON, since nlohmann's `dump` throws by default on invalid
    // UTF-8.
    if (!base::utf8::valid(text)) co_return base::Error("stream did not contain valid UTF-8");
    std::string trimmed(base::utf8::trim(text));
    if (trimmed.empty()) continue;
    if (trimmed == "/exit" || trimmed == "/quit") co_return base::ok();
    auto outcome = co_await follow_turn(c, feed, id, trimmed, "queue", false);
    // Only an error ends the chat; the outcome text itself is not examined, so an aborted turn
    // leads back to the prompt.
    if (!outcome) co_return std::move(outcome).error();
  }
}

awaitable<base::Result<void>> run_attach(const Attach& cmd) {
  auto ex = co_await asio::this_coro::executor;
  auto connected = co_await client::connect_or_start();
  if (!connected) co_return std::move(connected).error();
  client::Client c = std::move(*connected);
  EventFeed feed(c, ex);
  json params = cmd.session ? json{{"session_id", *cmd.session}} : json{{"all", true}};
  auto sub = co_await c.request("subscribe", std::move(params));
  if (!sub) co_return std::move(sub).error();
  // From here Ctrl-C arrives as an item and ends the command with success instead of exit code
  // 130.
  feed.catch_interrupts(true);
  write_err(dim("following events, Ctrl-C to stop") + "\n");
  Renderer r;
  r.show_session = !cmd.session;
  for (;;) {
    EventFeed::Item item = co_await feed.next();
    if (std::holds_alternative<EventFeed::Interrupt>(item)) co_return base::ok();
    if (std::holds_alternative<EventFeed::Closed>(item)) co_return base::Error("daemon connection closed");
    r.render(std::get<EventEnvelope>(item), true);
  }
}

}  // namespace runner::cli
