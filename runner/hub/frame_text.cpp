/*
 * Reads and writes hub frames as text, without building a JSON tree. The readers match fixed heads
 * and then step from value to value, returning views into the caller's bytes, which must outlive
 * them. Whatever departs from the expected form gives nullopt, false or npos. `response_at` and
 * `single_part_at` work at any position and report where the message ends; `response_view` and
 * `single_part` wrap them for a text that is one message, and `link_frame_end` for a body holding
 * several.
 */
#include "runner/hub/frame_text.h"

#include "base/json/write.h"
#include "base/json/written_form.h"

namespace runner::hub {

namespace {

constexpr std::size_t npos = std::string_view::npos;
// A value inside a frame's object: one level less than the reader allows.
constexpr std::size_t kValueLevels = base::json::max_nesting - 1;

// A reply at `at` of `t` as daemons write it (see ResponseView).
std::optional<ResponseView> response_at(std::string_view t, std::size_t at) {
  constexpr std::string_view head = R"({"type":"response","id":)";
  if (t.substr(at, head.size()) != head) return std::nullopt;
  ResponseView v;
  std::size_t p = 0;
  if (!base::json::plain_string_at(t, at + head.size(), v.id, p)) return std::nullopt;
  // An absent member counts as success and leaves `p` where it was, so `out` keeps its default
  // "null". False means that the key is there but its value cannot be taken.
  auto member = [&](std::string_view key, std::string_view& out) {
    if (t.substr(p, key.size()) != key) return true;
    std::size_t start = p + key.size();
    std::size_t end = base::json::written_value_end(t, start, kValueLevels);
    if (end == npos) return false;
    out = t.substr(start, end - start);
    p = end;
    return true;
  };
  // The order is fixed: with "error" before "result", the second key is still unread at the brace
  // check below, and the reply is declined.
  if (!member(R"(,"result":)", v.result) || !member(R"(,"error":)", v.error)) return std::nullopt;
  // An error must be null or a string; any other value is declined.
  if (v.error != "null" && v.error.front() != '"') return std::nullopt;
  if (p >= t.size() || t[p] != '}') return std::nullopt;
  v.end = p + 1;
  return v;
}

// A whole message in one part, as links send each of theirs over HTTP:
// {"type":"part","id":"…","index":0,"count":1,"data":"…"}. The data, and `end`.
std::optional<std::string_view> single_part_at(std::string_view t, std::size_t at, std::size_t& end) {
  // `middle` spells out index 0 and count 1, so a message split into several parts never matches.
  constexpr std::string_view head = R"({"type":"part","id":)", middle = R"(,"index":0,"count":1,"data":)";
  if (t.substr(at, head.size()) != head) return std::nullopt;
  std::string_view id, data;
  std::size_t p = 0;
  if (!base::json::plain_string_at(t, at + head.size(), id, p) || t.substr(p, middle.size()) != middle)
    return std::nullopt;
  if (!base::json::plain_string_at(t, p + middle.size(), data, p) || p >= t.size() || t[p] != '}')
    return std::nullopt;
  end = p + 1;
  return data;
}

}  // namespace

std::string page_response(std::string_view request_id, std::string_view machine_id, std::string_view result,
                          std::string_view error) {
  std::string out;
  // The fixed text and the four quotes around the ids come to 62 characters, so 64 suffices unless
  // an id needs escapes.
  out.reserve(64 + request_id.size() + machine_id.size() + result.size() + error.size());
  out += R"({"error":)";
  // `error` and `result` go in byte for byte and must be whole JSON values, while the ids are
  // plain text that `write_string` quotes.
  out += error;
  out += R"(,"id":)";
  base::json::write_string(out, request_id);
  out += R"(,"machine_id":)";
  base::json::write_string(out, machine_id);
  out += R"(,"result":)";
  out += result;
  out += R"(,"type":"response"})";
  return out;
}

std::string machine_request(std::string_view relayed, std::string_view method, std::string_view params) {
  std::string out;
  out.reserve(48 + relayed.size() + method.size() + params.size());
  out += R"({"type":"request","id":)";
  base::json::write_string(out, relayed);
  out += R"(,"method":)";
  base::json::write_string(out, method);
  out += R"(,"params":)";
  // Copied as it stands, so it must not be empty: that would leave nothing after the colon. A
  // `RequestView` has empty `params` when the page sent none.
  out += params;
  out += '}';
  return out;
}

std::optional<ResponseView> response_view(std::string_view t) {
  auto v = response_at(t, 0);
  // Bytes after the closing brace make it something other than one reply.
  return v && v->end == t.size() ? v : std::nullopt;
}

std::optional<std::string_view> single_part(std::string_view t) {
  std::size_t end = 0;
  auto data = single_part_at(t, 0, end);
  return data && end == t.size() ? data : std::nullopt;
}

std::optional<RequestView> request_view(std::string_view t) {
  // At least two bytes are needed for the look at `t[1]` below.
  if (t.size() < 2 || t.front() != '{') return std::nullopt;
  RequestView v;
  std::size_t p = 1;
  // "{}" is accepted, with every member left empty.
  if (t[p] == '}') return p + 1 == t.size() ? std::optional(v) : std::nullopt;
  for (;;) {
    std::string_view key;
    std::size_t colon = 0;
    // A key with escapes is declined, since its raw bytes could not be compared with the names
    // below.
    if (!base::json::plain_string_at(t, p, key, colon) || colon >= t.size() || t[colon] != ':') return std::nullopt;
    std::size_t start = colon + 1;
    std::size_t end = base::json::written_value_end(t, start, kValueLevels);
    if (end == npos) return std::nullopt;
    // Other names get no slot, but their values have been stepped over and checked like the rest.
    std::string_view* slot = key == "type"         ? &v.type
                             : key == "id"         ? &v.id
                             : key == "method"     ? &v.method
                             : key == "params"     ? &v.params
                             : key == "machine_id" ? &v.machine_id
                                                   : nullptr;
    if (slot) {
      // A member given twice: the full reading decides which one counts.
      if (!slot->empty()) return std::nullopt;
      *slot = t.substr(start, end - start);
    }
    p = end;
    // After a comma the loop needs another key, so {"id":1,} is declined on the next round.
    if (p < t.size() && t[p] == ',') {
      ++p;
      continue;
    }
    if (p + 1 == t.size() && t[p] == '}') return v;
    return std::nullopt;
  }
}

bool plain_text(std::string_view value, std::string& out) {
  std::string_view content;
  std::size_t end = 0;
  // `value` must be the quoted string and nothing more; `out` is left untouched on false.
  if (!base::json::plain_string_at(value, 0, content, end) || end != value.size()) return false;
  out.assign(content);
  return true;
}

std::size_t link_frame_end(std::string_view text, std::size_t pos) {
  // The two fixed forms are tried first, and neither needs the text to end there, because more
  // messages may follow in the body.
  if (auto r = response_at(text, pos)) return r->end;
  std::size_t end = 0;
  if (single_part_at(text, pos, end)) return end;
  // Each message is two levels down in a send body.
  return base::json::written_value_end(text, pos, base::json::max_nesting - 2);
}

}  // namespace runner::hub
