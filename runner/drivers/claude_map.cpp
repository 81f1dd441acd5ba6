#include "runner/drivers/claude_map.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <string_view>

#include "base/json/json.h"
#include "base/json/member.h"
#include "base/json/utf8.h"
#include "base/utf8.h"
#include "runner/drivers/tool_output.h"
#include "runner/protocol/wire.h"

namespace runner::drivers::claude {

namespace {

// The members of a stream event line that the mapping reads; all others are skipped.
// The words are views of the line (read with no copy: "content_block_delta" is past
// a string's inline room); a word with an escape goes the general way.
struct StreamDelta {
  std::string_view type;
  std::optional<std::string> text;
  std::optional<std::string> thinking;
};
struct StreamBlock {
  std::string_view type;
};
struct StreamEvent {
  std::string_view type;
  std::optional<StreamDelta> delta;
  std::optional<StreamBlock> content_block;
};
struct StreamLine {
  std::string_view type;
  std::optional<StreamEvent> event;
  std::optional<std::string> parent_tool_use_id;
};

constexpr auto json_schema(std::type_identity<StreamDelta>) {
  using namespace base::json;
  return record<StreamDelta>("struct StreamDelta", field("type", &StreamDelta::type),
                             field("text", &StreamDelta::text), field("thinking", &StreamDelta::thinking))
      .only_object();
}
constexpr auto json_schema(std::type_identity<StreamBlock>) {
  using namespace base::json;
  return record<StreamBlock>("struct StreamBlock", field("type", &StreamBlock::type)).only_object();
}
constexpr auto json_schema(std::type_identity<StreamEvent>) {
  using namespace base::json;
  return record<StreamEvent>("struct StreamEvent", field("type", &StreamEvent::type),
                             field("delta", &StreamEvent::delta), field("content_block", &StreamEvent::content_block))
      .only_object();
}
constexpr auto json_schema(std::type_identity<StreamLine>) {
  using namespace base::json;
  return record<StreamLine>("struct StreamLine", field("type", &StreamLine::type).required(),
                            field("event", &StreamLine::event),
                            field("parent_tool_use_id", &StreamLine::parent_tool_use_id))
      .only_object();
}

using nlohmann::json;
using protocol::AgentEvent;

using base::json::member;
using base::json::text_member;

// The one line of a turn that comes hundreds of times a second: a text delta of the
// main agent. Read with a direct scan of exactly this shape, its members in any
// order; anything else in it (a member it does not know, a duplicate, white space,
// an escape in a name, a value of another kind, a lone surrogate, bad UTF-8, a long
// line) makes it decline, and the line is read the general way, whose result the
// scan must equal.
namespace text_delta_scan {

constexpr size_t kMaxLine = 64 * 1024;

struct Cursor {
  const char* p;
  const char* end;
  bool eat(char c) {
    if (p == end || *p != c) return false;
    ++p;
    return true;
  }
};

// Eight bytes at a time: a bit set in the byte of each quote, backslash or byte
// below 0x20 (bytes from 0x80 never count). A borrow can set bits only above a
// true one, so the lowest set bit is always the first such byte.
static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;
inline uint64_t below(uint64_t w, uint64_t n) { return (w - kOnes * n) & ~w & kHigh; }
inline uint64_t stops(uint64_t w) {
  return below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1) | below(w, 0x20);
}

// The end of a run of string bytes: the first quote, backslash or control byte (or
// the end); `high` gathers the bytes' top bits, for a check of UTF-8 after.
const char* run_end(const char* p, const char* end, unsigned char& high) {
  uint64_t seen = 0;
  while (p != end) {
    auto left = static_cast<size_t>(end - p);
    uint64_t w = 0;  // past the end: zero bytes, which stop it there
    if (left >= 8) std::memcpy(&w, p, 8);
    else std::memcpy(&w, p, left);
    if (uint64_t m = stops(w)) {
      auto at = static_cast<size_t>(__builtin_ctzll(m)) / 8;
      seen |= w & ((uint64_t{1} << (at * 8)) - 1);
      p = at < left ? p + at : end;
      break;
    }
    seen |= w;
    p += 8;
  }
  if (seen & kHigh) high = 1;
  return p;
}

// A string of ASCII with no escape or control byte: a member name or a word.
bool plain(Cursor& c, std::string_view& out) {
  if (!c.eat('"')) return false;
  unsigned char high = 0;
  const char* start = c.p;
  c.p = run_end(c.p, c.end, high);
  if (c.p == c.end || *c.p != '"' || high) return false;
  out = std::string_view(start, static_cast<size_t>(c.p - start));
  ++c.p;
  return true;
}

// Takes `word` when the text goes on with it, compared eight bytes at a time with
// a length known when compiled.
template <size_t N>
bool take(Cursor& c, const char (&word)[N]) {
  constexpr size_t n = N - 1;
  if (static_cast<size_t>(c.end - c.p) < n) return false;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, c.p + i, 8);
    std::memcpy(&b, word + i, 8);
    if (a != b) return false;
  }
  for (; i < n; ++i)
    if (c.p[i] != word[i]) return false;
  c.p += n;
  return true;
}

// Any JSON string, decoded; raw bytes must be valid UTF-8 and \u escapes whole
// code points (a surrogate only in a pair), as the general reader demands.
bool text(Cursor& c, std::string& out) {
  if (!c.eat('"')) return false;
  out.clear();
  unsigned char high = 0;
  for (;;) {
    const char* run = c.p;
    c.p = run_end(c.p, c.end, high);
    out.append(run, static_cast<size_t>(c.p - run));
    if (c.p == c.end) return false;
    char ch = *c.p++;
    if (ch == '"') break;
    if (ch != '\\' || c.p == c.end) return false;
    char e = *c.p++;
    if (int byte = base::json::short_escape(e); byte >= 0) {
      out += static_cast<char>(byte);
      continue;
    }
    switch (e) {
      case 'u': {
        if (c.end - c.p < 4) return false;
        int cp = base::json::hex4(c.p);
        if (cp < 0) return false;
        c.p += 4;
        if (cp >= 0xdc00 && cp <= 0xdfff) return false;
        if (cp >= 0xd800 && cp <= 0xdbff) {
          if (c.end - c.p < 6 || c.p[0] != '\\' || c.p[1] != 'u') return false;
          int lo = base::json::hex4(c.p + 2);
          if (lo < 0xdc00 || lo > 0xdfff) return false;
          c.p += 6;
          cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
        }
        base::json::append_utf8(out, static_cast<uint32_t>(cp));
        break;
      }
      default:
        return false;
    }
  }
  // What escapes add is valid already; raw bytes are checked with it.
  return !high || base::utf8::valid(out);
}

// A small count: a JSON integer with no sign, fraction or exponent.
bool count(Cursor& c) {
  const char* start = c.p;
  while (c.p != c.end && *c.p >= '0' && *c.p <= '9') ++c.p;
  auto n = c.p - start;
  return n > 0 && n <= 9 && !(n > 1 && *start == '0');
}

// One object: `member()` takes a member's name, colon and value, false to decline.
template <class F>
bool object(Cursor& c, F&& member) {
  if (!c.eat('{')) return false;
  if (c.eat('}')) return true;
  for (;;) {
    if (!member()) return false;
    if (c.eat('}')) return true;
    if (!c.eat(',')) return false;
  }
}

// Each member once: `seen` holds a bit per known name.
bool first(unsigned& seen, unsigned bit) {
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

// The text of the line when it is a main-agent text delta read exactly; nothing
// when it declines.
bool read(std::string_view line, std::string& out) {
  if (line.size() > kMaxLine) return false;
  Cursor c{line.data(), line.data() + line.size()};
  unsigned top = 0, event = 0, delta = 0;
  std::string_view skipped;
  // A name is taken with its quotes and colon: one spelt any other way (an escape,
  // a longer name) is unknown, and the line declines.
  bool ok = object(c, [&] {
    if (take(c, R"("type":)")) return first(top, 1) && take(c, R"("stream_event")");
    if (take(c, R"("event":)")) {
      return first(top, 2) && object(c, [&] {
        if (take(c, R"("type":)")) return first(event, 1) && take(c, R"("content_block_delta")");
        if (take(c, R"("index":)")) return first(event, 2) && count(c);
        if (!take(c, R"("delta":)") || !first(event, 4)) return false;
        return object(c, [&] {
          if (take(c, R"("type":)")) return first(delta, 1) && take(c, R"("text_delta")");
          if (take(c, R"("text":)")) return first(delta, 2) && text(c, out);
          return false;
        });
      });
    }
    if (take(c, R"("session_id":)")) return first(top, 4) && plain(c, skipped);
    if (take(c, R"("parent_tool_use_id":null)")) return first(top, 8);
    if (take(c, R"("uuid":)")) return first(top, 16) && plain(c, skipped);
    return false;
  });
  return ok && c.p == c.end && (top & 3) == 3 && (event & 5) == 5 && delta == 3;
}

}  // namespace text_delta_scan

json copy_or_null(const json& o, const char* k) {
  auto* m = member(o, k);
  return m ? *m : json(nullptr);
}

bool is_true(const json* m) { return m && m->is_boolean() && m->get<bool>(); }

}  // namespace

std::string task_kind(std::string_view type) {
  if (type == "local_bash") return "bash";
  if (type.find("agent") != std::string_view::npos) return "agent";
  return std::string(type);
}

std::optional<std::string> read_text_delta(std::string_view line) {
  std::string text;
  if (!text_delta_scan::read(line, text)) return std::nullopt;
  return text;
}

std::uint64_t State::now() const {
  if (now_ms) return now_ms();
  return protocol::now_ms();
}

std::vector<DriverMsg> State::map(const json& line) {
  std::vector<DriverMsg> out;
  const std::string* type = text_member(line, "type");
  if (!type) return out;
  auto* parent = member(line, "parent_tool_use_id");
  bool main = !parent || parent->is_null();

  if (*type == "stream_event") {
    if (main) map_stream_event(line, out);
  } else if (*type == "assistant") {
    auto* msg = member(line, "message");
    auto* content = msg ? member(*msg, "content") : nullptr;
    if (content && content->is_array()) {
      for (const auto& block : *content) {
        auto* bt = text_member(block, "type");
        if (!bt || *bt != "tool_use") continue;
        auto* name = text_member(block, "name");
        if (main && name && *name == "TodoWrite") {
          auto* input = member(block, "input");
          out.emplace_back(AgentEvent::Plan{input ? copy_or_null(*input, "todos") : json(nullptr)});
        }
        auto* id = text_member(block, "id");
        out.emplace_back(AgentEvent::ToolStart{id ? *id : std::string(), name ? *name : std::string("tool"),
                                               copy_or_null(block, "input")});
      }
    }
  } else if (*type == "user") {
    auto* msg = member(line, "message");
    auto* content = msg ? member(*msg, "content") : nullptr;
    if (content && content->is_array()) {
      for (const auto& block : *content) {
        auto* bt = text_member(block, "type");
        if (!bt || *bt != "tool_result") continue;
        auto* c = member(block, "content");
        auto res = tool_output(c ? *c : json(nullptr), tool_output_limit_);
        auto* id = text_member(block, "tool_use_id");
        out.emplace_back(AgentEvent::ToolEnd{id ? *id : std::string(), !is_true(member(block, "is_error")),
                                             std::move(res.text), std::move(res.images)});
      }
    }
  } else if (*type == "system") {
    auto* sub = text_member(line, "subtype");
    std::string_view subtype = sub ? std::string_view(*sub) : std::string_view();
    if (sub && subtype == "init") {
      AgentEvent::Info info;
      if (auto* s = text_member(line, "session_id")) info.native_id = *s;
      if (auto* m = text_member(line, "model")) info.model = *m;
      out.emplace_back(std::move(info));
    } else if (sub && subtype == "api_retry") {
      const std::string* m = text_member(line, "error");
      if (!m) m = text_member(line, "message");
      out.emplace_back(AgentEvent::Retrying{m ? *m : std::string("retrying")});
    } else {
      map_task_line(line, sub ? subtype : std::string_view("\x01"), out);
    }
  } else if (*type == "result") {
    text_streamed_ = false;
    if (auto* origin = member(line, "origin")) {
      auto* kind = text_member(*origin, "kind");
      if (kind && *kind == "task-notification") return out;
    }
    DriverMsg::TurnDone done;
    if (is_true(member(line, "is_error"))) {
      done.outcome = "failed";
      auto* result = text_member(line, "result");
      auto* errors = member(line, "errors");
      if (result && !result->empty()) {
        done.error = *result;
      } else if (errors && errors->is_array()) {
        std::string joined;
        bool first = true;
        for (const auto& e : *errors) {
          if (!e.is_string()) continue;
          if (!first) joined += "; ";
          joined += e.get_ref<const std::string&>();
          first = false;
        }
        done.error = std::move(joined);
      } else if (auto* st = text_member(line, "subtype")) {
        done.error = *st;
      } else {
        done.error = "error";
      }
    } else {
      done.outcome = "completed";
      if (auto* result = text_member(line, "result")) done.text = *result;
    }
    json usage = json::object();
    usage["usage"] = copy_or_null(line, "usage");
    usage["model_usage"] = copy_or_null(line, "modelUsage");
    usage["cost_usd"] = copy_or_null(line, "total_cost_usd");
    usage["duration_ms"] = copy_or_null(line, "duration_ms");
    usage["num_turns"] = copy_or_null(line, "num_turns");
    done.usage = std::move(usage);
    out.emplace_back(std::move(done));
  }
  return out;
}

std::optional<std::vector<DriverMsg>> State::map_stream_text(std::string_view text) {
  std::vector<DriverMsg> out;
  if (!map_stream_text(text, out)) return std::nullopt;
  return out;
}

bool State::map_stream_text(std::string_view text, std::vector<DriverMsg>& out) {
  // The scan declines at the first member that is not of a text delta, in any order.
  if (std::string delta; text_delta_scan::read(text, delta)) {
    text_streamed_ = true;
    out.emplace_back(AgentEvent::TextDelta{std::move(delta), std::nullopt});
    return true;
  }
  // Only lines that announce themselves as stream events at the start take this path.
  if (text.substr(0, 40).find("\"stream_event\"") == std::string_view::npos) return false;
  auto r = base::json::read_text<StreamLine>(text);
  // Anything the small record cannot hold exactly (a member of another type, a
  // duplicate member, bad JSON) goes the general way, which decides as always.
  // Compared as views: the length decides most words without a byte compared.
  using namespace std::string_view_literals;
  if (!r || std::string_view(r->type) != "stream_event"sv) return false;
  if (r->parent_tool_use_id || !r->event) return true;
  const auto& ev = *r->event;
  std::string_view type = ev.type;
  if (type == "content_block_delta"sv) {
    if (!ev.delta) return true;
    std::string_view delta = ev.delta->type;
    if (delta == "text_delta"sv) {
      if (ev.delta->text) {
        text_streamed_ = true;
        out.emplace_back(AgentEvent::TextDelta{std::move(*r->event->delta->text), std::nullopt});
      }
    } else if (delta == "thinking_delta"sv) {
      if (ev.delta->thinking) out.emplace_back(AgentEvent::Reasoning{std::move(*r->event->delta->thinking)});
    }
  } else if (type == "content_block_start"sv) {
    if (ev.content_block && std::string_view(ev.content_block->type) == "text"sv && text_streamed_)
      out.emplace_back(AgentEvent::TextDelta{"\n\n", std::nullopt});
  }
  return true;
}

void State::map_stream_event(const json& line, std::vector<DriverMsg>& out) {
  auto* ev = member(line, "event");
  if (!ev) return;
  auto* et = text_member(*ev, "type");
  if (!et) return;
  if (*et == "content_block_delta") {
    auto* delta = member(*ev, "delta");
    if (!delta) return;
    auto* dt = text_member(*delta, "type");
    if (!dt) return;
    if (*dt == "thinking_delta") {
      if (auto* t = text_member(*delta, "thinking")) out.emplace_back(AgentEvent::Reasoning{*t});
    } else if (*dt == "text_delta") {
      if (auto* t = text_member(*delta, "text")) {
        text_streamed_ = true;
        out.emplace_back(AgentEvent::TextDelta{*t, std::nullopt});
      }
    }
  } else if (*et == "content_block_start") {
    auto* block = member(*ev, "content_block");
    auto* bt = block ? text_member(*block, "type") : nullptr;
    if (bt && *bt == "text" && text_streamed_) out.emplace_back(AgentEvent::TextDelta{"\n\n", std::nullopt});
  }
}

protocol::BackgroundTask& State::task_entry(const std::string& id) {
  for (auto& t : tasks_) {
    if (t.id == id) return t;
  }
  protocol::BackgroundTask t;
  t.id = id;
  t.status = "running";
  t.started_at = now();
  tasks_.push_back(std::move(t));
  return tasks_.back();
}

void State::set_task_status(protocol::BackgroundTask& task, std::string_view word) {
  if (word == "failed") task.status = "failed";
  else if (word == "completed") task.status = "completed";
  else if (word == "running" || word == "pending") task.status = "running";
  else task.status = "stopped";
  if (task.status != "running" && !task.ended_at) task.ended_at = now();
}

void State::map_task_line(const json& line, std::string_view subtype, std::vector<DriverMsg>& out) {
  auto before = tasks_;
  auto* tid = text_member(line, "task_id");
  std::string id = tid ? *tid : std::string();
  if (subtype == "task_started") {
    if (id.empty()) return;
    auto& t = task_entry(id);
    if (auto* tt = text_member(line, "task_type")) t.kind = task_kind(*tt);
    if (auto* d = text_member(line, "description")) t.description = *d;
  } else if (subtype == "task_notification") {
    if (id.empty()) return;
    auto& t = task_entry(id);
    auto* st = text_member(line, "status");
    set_task_status(t, st ? std::string_view(*st) : std::string_view("completed"));
    if (auto* s = text_member(line, "summary")) t.summary = *s;
    if (auto* f = text_member(line, "output_file")) t.output_file = *f;
  } else if (subtype == "task_updated") {
    if (id.empty()) return;
    auto& t = task_entry(id);
    auto* patch = member(line, "patch");
    if (patch) {
      if (auto* st = text_member(*patch, "status")) set_task_status(t, *st);
      auto* end = member(*patch, "end_time");
      if (end && end->is_number_integer() && t.status != "running") {
        if (end->is_number_unsigned() || end->get<std::int64_t>() >= 0) t.ended_at = end->get<std::uint64_t>();
      }
    }
  } else if (subtype == "background_tasks_changed") {
    std::vector<std::string> listed;
    auto* list = member(line, "tasks");
    if (list && list->is_array()) {
      for (const auto& e : *list) {
        auto* eid = text_member(e, "task_id");
        if (!eid) continue;
        listed.push_back(*eid);
        auto& t = task_entry(*eid);
        if (auto* tt = text_member(e, "task_type")) t.kind = task_kind(*tt);
        if (t.description.empty()) {
          if (auto* d = text_member(e, "description")) t.description = *d;
        }
      }
    }
    for (auto& t : tasks_) {
      if (t.status == "running" && std::find(listed.begin(), listed.end(), t.id) == listed.end())
        set_task_status(t, "stopped");
    }
  } else {
    return;
  }
  // Finished tasks keep the order in which they finished (those finished before this line
  // first), so trimming drops the oldest and never the one that just finished.
  std::vector<protocol::BackgroundTask> running, finished, newly;
  for (auto& t : tasks_) {
    if (t.status == "running") {
      running.push_back(std::move(t));
      continue;
    }
    bool was_finished = std::any_of(before.begin(), before.end(),
                                    [&](const auto& b) { return b.id == t.id && b.status != "running"; });
    (was_finished ? finished : newly).push_back(std::move(t));
  }
  for (auto& t : newly) finished.push_back(std::move(t));
  if (finished.size() > kMaxFinishedTasks)
    finished.erase(finished.begin(), finished.end() - static_cast<std::ptrdiff_t>(kMaxFinishedTasks));
  tasks_ = std::move(running);
  for (auto& t : finished) tasks_.push_back(std::move(t));
  if (tasks_ != before) out.emplace_back(AgentEvent::Tasks{tasks_});
}

}  // namespace runner::drivers::claude
