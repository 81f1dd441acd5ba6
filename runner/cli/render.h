#pragma once
// Session events as terminal output: agent text on standard output, one status
// line per other event on standard error (dimmed on a terminal), or every
// envelope as one JSON line on standard output.
//
// A renderer belongs to one task; output errors are ignored.
#include <cstdio>
#include <string_view>

#include "runner/protocol/event.h"

namespace runner::cli {

struct Renderer {
  bool json = false;
  bool show_session = false;  // "[{session}] " before rendered output
  bool at_line_start = true;  // no text delta has left a half-written line
  bool flush_each = true;     // agent text goes out as it comes (live); a replay leaves it to the buffer

  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool dim_status = stderr_tty();  // status lines between ESC "[2m" and ESC "[0m"

  void render(const runner::protocol::EventEnvelope& env, bool show_user_messages);
  void status_line(const runner::protocol::EventEnvelope& env, std::string_view text);
  // The pieces of `render` for the kinds a replay meets most, for a caller
  // that has the members without a whole envelope.
  void text_delta(std::string_view session_id, std::string_view text);
  void user_message(std::string_view session_id, std::string_view text);
  void turn_completed();
  // One envelope's compact JSON text as a line (json mode).
  void envelope_line(std::string_view compact);

 private:
  static bool stderr_tty();
  void end_half_line();
};

}  // namespace runner::cli
