/*
 * Draws session events on two C streams: agent text, user messages and JSON lines go to `out`,
 * status lines to `err`. `render` picks a branch by the event's kind and passes the pieces to
 * small writers that a caller may also use directly. The rendered forms share `at_line_start`,
 * which is false while a text delta has left its line open; status lines, user messages and a
 * completed turn close that line first. JSON lines neither read nor change it.
 */
#include "runner/cli/render.h"

#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "base/utf8.h"
#include "runner/brand/brand.h"
#include "runner/cli/text.h"

namespace runner::cli {

using runner::protocol::AgentEvent;
using runner::protocol::EventEnvelope;

namespace {
// An empty view may carry a null data pointer, so it never reaches fwrite.
void put(std::FILE* f, std::string_view s) {
  if (!s.empty()) (void)std::fwrite(s.data(), 1, s.size(), f);
}
}  // namespace

bool Renderer::stderr_tty() { return ::isatty(2) == 1; }

// The newline goes to `out` even when `err` is written next, since the open line is there.
void Renderer::end_half_line() {
  if (at_line_start) return;
  put(out, "\n");
  at_line_start = true;
}

void Renderer::status_line(const EventEnvelope& env, std::string_view text) {
  end_half_line();
  std::string line = show_session ? fmt::format("[{}] {}", env.session_id, text) : std::string(text);
  // The reset stands before the newline, so the dim style ends with its own line.
  if (dim_status) line = "\x1b[2m" + line + "\x1b[0m";
  line.push_back('\n');
  // Status lines and agent text interleave on a terminal and in one pipe
  // (`2>&1`): what went to standard output before goes out before the line.
  std::fflush(out);
  put(err, line);
  // Flushed whatever `flush_each` says, so that later agent text can't overtake the line.
  std::fflush(err);
}

void Renderer::text_delta(std::string_view session_id, std::string_view text) {
  // At a line start "\n\nHi" draws as "Hi"; in mid-line the same text keeps its newlines, as they
  // end the open line.
  if (at_line_start) {
    while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  }
  if (text.empty()) return;
  if (show_session && at_line_start) put(out, fmt::format("[{}] ", session_id));
  put(out, text);
  if (flush_each) std::fflush(out);
  // `back()` needs the empty check above: a delta of newlines alone may have been stripped to
  // nothing.
  at_line_start = text.back() == '\n';
}

void Renderer::user_message(std::string_view session_id, std::string_view text) {
  end_half_line();
  std::string prefix = show_session ? fmt::format("[{}] ", session_id) : std::string();
  put(out, fmt::format("\n{}› {}\n", prefix, base::utf8::trim(text)));
  if (flush_each) std::fflush(out);
}

void Renderer::turn_completed() {
  end_half_line();
  if (flush_each) std::fflush(out);
}

void Renderer::envelope_line(std::string_view compact) {
  put(out, compact);
  put(out, "\n");
  // A program reading the lines may have to answer one (a permission
  // request) before the command ends.
  if (flush_each) std::fflush(out);
}

void Renderer::render(const EventEnvelope& env, bool show_user_messages) {
  if (json) {
    std::string line;
    try {
      line = runner::protocol::serialize_event_envelope(env);
    } catch (...) {
      // An envelope that fails to serialize still takes up one line, an empty one.
      line.clear();
    }
    envelope_line(line);
    return;
  }
  const AgentEvent& ev = env.event;
  if (auto* m = ev.get<AgentEvent::UserMessage>()) {
    if (show_user_messages) user_message(env.session_id, m->text);
  } else if (auto* q = ev.get<AgentEvent::Queued>()) {
    status_line(env, fmt::format("[queued, position {}]", q->position));
  } else if (auto* d = ev.get<AgentEvent::TextDelta>()) {
    text_delta(env.session_id, d->text);
  } else if (auto* t = ev.get<AgentEvent::ToolStart>()) {
    status_line(env, fmt::format("⏺ {} {}", t->name, summarize(t->input)));
  } else if (auto* t = ev.get<AgentEvent::ToolEnd>()) {
    if (t->ok) return;
    // Only the first line of a failed tool's output is drawn: "no such file\r\nmore" gives "no
    // such file".
    std::string_view first = t->output;
    if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    status_line(env, fmt::format("  ✗ {}", base::utf8::truncate_chars(first, 120)));
  } else if (auto* t = ev.get<AgentEvent::TurnEnded>()) {
    if (t->outcome == "completed") return turn_completed();
    status_line(env, t->error ? fmt::format("[{}: {}]", t->outcome, *t->error) : fmt::format("[{}]", t->outcome));
  } else if (auto* p = ev.get<AgentEvent::PermissionRequest>()) {
    // A request that already has a decision needs no answer, so no prompt for one is drawn.
    if (p->decided_by) return;
    status_line(env, fmt::format("[permission] {}: {} ({} approve {} {} allow|deny)", p->tool, p->title,
                                 runner::brand::command(), env.session_id, p->request_id));
  } else if (auto* p = ev.get<AgentEvent::PermissionResolved>()) {
    if (p->by == "client") return;
    status_line(env, fmt::format("[permission {} by {}]", p->decision, p->by));
  } else if (auto* q = ev.get<AgentEvent::QuestionRequest>()) {
    for (const auto& item : q->questions) status_line(env, fmt::format("[question] {}", item.prompt));
  } else if (auto* q = ev.get<AgentEvent::QuestionResolved>()) {
    if (q->by == "client") return;
    status_line(env, fmt::format("[question {}]", q->by));
  } else if (auto* h = ev.get<AgentEvent::Heartbeat>()) {
    if (!h->stalled) return;
    // Whole seconds, rounded down: 61999 ms shows as 61s.
    status_line(env, fmt::format("[no output for {}s]", h->idle_ms / 1000));
  } else if (auto* r = ev.get<AgentEvent::Retrying>()) {
    status_line(env, fmt::format("[retrying] {}", r->message));
  } else if (ev.is<AgentEvent::Steered>()) {
    status_line(env, "[steered into the running turn]");
  } else if (auto* e = ev.get<AgentEvent::Error>()) {
    status_line(env, fmt::format("[error] {}", e->message));
  }
}

}  // namespace runner::cli
