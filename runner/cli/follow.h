#pragma once
// Following a prompt's turn live, the terminal's answer to a permission
// request, and the `chat` and `attach` loops.
//
// One `EventFeed` per command takes the client's events and the Ctrl-C presses
// in one order; every follow on that client reads from it, so no event is
// lost between two follows of one chat.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "runner/cli/command.h"
#include "runner/client/client.h"
#include "runner/protocol/event.h"

namespace runner::cli {

class EventFeed {
 public:
  struct Interrupt {};
  struct Closed {};
  // The person's answer to the question `ask` put.
  struct Answer {
    std::string request_id;
    std::string decision;
  };
  using Item = std::variant<runner::protocol::EventEnvelope, Interrupt, Closed, Answer>;

  // Starts taking the client's events on `ex`. Ctrl-C presses are items while
  // `catch_interrupts(true)` holds; otherwise a press ends the process with 130.
  EventFeed(const client::Client& c, boost::asio::any_io_executor ex);
  ~EventFeed();
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  void catch_interrupts(bool on);
  boost::asio::awaitable<Item> next();
  // Puts `question` to the terminal off the runtime; the answer arrives as an
  // `Answer` item, so Ctrl-C and events keep flowing while the person thinks.
  // `drop_question` stops a pending question's reader (no Answer follows).
  void ask(const std::string& question, const std::string& request_id);
  void drop_question();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// "allow", "allow_session" or "deny" for what the person types after `question`
// (written to standard error): one line of "/dev/tty", else of standard input.
// Nothing when `stop_fd` (if given) turned readable first.
std::optional<std::string> prompt_terminal_approval(const std::string& question, int stop_fd = -1);
// The word of one answer line.
std::string approval_decision(std::string_view line);

// Sends one prompt and follows its turn to the end; the result is the turn's
// outcome ("completed" also when the prompt was steered into a running turn).
boost::asio::awaitable<base::Result<std::string>> follow_turn(client::Client& c, EventFeed& feed,
                                                              const std::string& session_id, const std::string& text,
                                                              const std::string& mode, bool json);

boost::asio::awaitable<base::Result<void>> run_chat(const Chat& cmd);
boost::asio::awaitable<base::Result<void>> run_attach(const Attach& cmd);

}  // namespace runner::cli
