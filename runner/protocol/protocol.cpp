/*
 * Turns the protocol's messages, events and machine descriptions into JSON text or nlohmann values
 * and back. The schema-driven templates of base::json do the conversion; the functions here fix
 * the type and the form, and a read gives a json::Result holding the value or an error. A received
 * frame goes through parse_wire_msg, which tries a one-pass reader made for text deltas before the
 * general one. History goes out through write_history_from, which can also continue a list already
 * partly written.
 */
#include <chrono>
#include <cstring>

#include "base/epoch.h"
#include "base/crypto.h"
#include "base/json/json.h"
#include "base/utf8.h"
#include "runner/protocol/protocol.h"

namespace runner::protocol {

namespace json = base::json;

ToolImage make_tool_image(std::string mime_type, std::string base64_data) {
  ToolImage img{std::move(mime_type), std::move(base64_data), false};
  // The limit is inclusive and counts base64 characters, not decoded bytes: 4194304 are kept,
  // 4194305 are dropped. An empty input stays empty with `omitted` false, so the flag tells "no
  // data given" from "data left out".
  if (img.data.size() > kMaxImageBase64) {
    img.data.clear();
    img.omitted = true;
  }
  return img;
}

// --- machine descriptions ---

nlohmann::json AgentInfo::list_to_value(const std::vector<AgentInfo>& agents) { return json::to_value(agents); }
nlohmann::json MachineInfo::to_value() const { return json::to_value(*this); }
json::Result<MachineInfo> MachineInfo::from_value(nlohmann::json value) {
  return json::read_value<MachineInfo>(std::move(value));
}
json::Result<std::vector<AgentInfo>> read_agent_list(nlohmann::json value) {
  return json::read_value<std::vector<AgentInfo>>(std::move(value));
}
std::string pretty_agent_list(const std::vector<AgentInfo>& agents) { return json::to_pretty(agents); }

// --- events ---

std::string_view AgentEvent::kind_name() const { return kEventKinds[v.index()]; }

json::Result<size_t> AgentEvent::variant_of_tag(std::string_view tag) {
  size_t i = json::schema_of<AgentEvent>.lookup(tag);
  if (i < std::size(kEventKinds)) return i;
  return json::to_error(json::unknown_variant(tag, kEventKinds));
}

json::Result<size_t> lookup_event_kind(std::string_view tag) { return AgentEvent::variant_of_tag(tag); }

json::Result<size_t> read_event_kind(const json::Content& tag) {
  // An unsigned tag is taken as the kind's index: 0 picks the first entry of kEventKinds, and an
  // index equal to the list's size is refused. Other non-string tags fall through to the type
  // error below.
  if (tag.kind == json::Content::Kind::U64) {
    if (tag.u < std::size(kEventKinds)) return static_cast<size_t>(tag.u);
    return json::to_error(
        json::invalid_value(json::Found::unsigned_(tag.u), json::schema_of<AgentEvent>.index_expecting));
  }
  if (tag.kind != json::Content::Kind::String) return json::to_error(content_invalid_type(tag, "variant identifier"));
  return lookup_event_kind(tag.s);
}

json::JsonError content_invalid_type(const json::Content& value, std::string_view expectation) {
  return json::invalid_type(value.found(), expectation);
}

nlohmann::json EventEnvelope::to_value() const { return json::to_value(*this); }

void serialize_event_envelope(const EventEnvelope& env, std::string& out) { json::write_compact(out, env); }
void serialize_agent_event(const AgentEvent& ev, std::string& out) { json::write_compact(out, ev); }
std::string serialize_event_envelope(const EventEnvelope& env) { return json::to_compact(env); }
nlohmann::json event_envelope_to_value(const EventEnvelope& env) { return json::to_value(env); }
nlohmann::json agent_event_to_value(const AgentEvent& ev) { return json::to_value(ev); }
nlohmann::json event_envelopes_to_value(const std::vector<EventEnvelope>& events) {
  return json::to_value(events);
}

namespace {
// Knows how much it has written, its block included: where each envelope ends.
struct CountingSink : json::CompactSink {
  using CompactSink::CompactSink;
  size_t written() const { return out.size() + pos_; }
};
}  // namespace

// Writes the list from index `from` on. With three events and `from` 2 the output is a comma, the
// third event and "]", ready to follow text that holds the first two without their closing
// bracket. `ends` receives the offset in `out` just after an envelope, counted with whatever `out`
// held at the start.
template <class Envelopes>
void write_history_from(const Envelopes& events, size_t from, std::string& out, std::vector<size_t>* ends) {
  // One sink for the whole list, so the text reaches `out` a block at a time
  // rather than an envelope at a time.
  CountingSink sink(out);
  if (from == 0) sink.put('[');
  size_t i = 0;
  for (const auto& e : events) {
    if (i++ < from) continue;
    // `i` was raised by the test above, skipped events included, so it is the one-based position
    // here. The comma therefore also precedes the first event written when `from` is above 0.
    if (i > 1) sink.put(',');
    json::write_through(static_cast<json::CompactSink&>(sink), e);
    if (ends) ends->push_back(sink.written());
  }
  sink.put(']');
}
// The template bodies live in this .cpp, so another source file can link only against the
// container types instantiated here and below.
template void write_history_from(const std::deque<EventEnvelope>&, size_t, std::string&, std::vector<size_t>*);

template <class Envelopes>
void write_history(const Envelopes& events, std::string& out) {
  write_history_from(events, 0, out, nullptr);
}
template void write_history(const std::vector<EventEnvelope>&, std::string&);
template void write_history(const std::deque<EventEnvelope>&, std::string&);
template void write_history(const HistorySlice&, std::string&);

bool fits_history(const AgentEvent& ev) {
  // In a history text such a value already sits inside three containers: the list, the envelope
  // and the event. Those levels come off what the value itself may use.
  constexpr size_t levels = json::max_nesting - 3;
  auto fits = [](const nlohmann::json& v) { return json::value_within(v, levels); };
  auto fits_opt = [&](const std::optional<nlohmann::json>& v) { return !v || fits(*v); };
  if (auto* e = ev.get<AgentEvent::ToolStart>()) return fits(e->input);
  if (auto* e = ev.get<AgentEvent::PermissionRequest>()) return fits(e->input);
  if (auto* e = ev.get<AgentEvent::QuestionResolved>()) return fits(e->answers);
  if (auto* e = ev.get<AgentEvent::Plan>()) return fits(e->entries);
  if (auto* e = ev.get<AgentEvent::TurnEnded>()) return fits_opt(e->usage) && fits_opt(e->timing);
  return true;  // no other kind holds a JSON value of its own
}

json::Result<AgentEvent> read_history_event(std::string_view text) { return json::read_text<AgentEvent>(text); }
json::Result<AgentEvent> read_agent_event(std::string_view text) { return json::read_text<AgentEvent>(text); }
json::Result<AgentEvent> read_agent_event_from_value(nlohmann::json value) {
  return json::read_value<AgentEvent>(std::move(value));
}
json::Result<AgentEvent> read_agent_event(json::Content content) {
  return json::read_content<AgentEvent>(std::move(content));
}
json::Result<EventEnvelope> read_event_envelope(std::string_view text) {
  return json::read_text<EventEnvelope>(text);
}
json::Result<EventEnvelope> read_event_envelope_from_value(nlohmann::json value) {
  return json::read_value<EventEnvelope>(std::move(value));
}
json::Result<std::vector<EventEnvelope>> read_event_envelope_list(nlohmann::json value) {
  return json::read_value<std::vector<EventEnvelope>>(std::move(value));
}
json::Result<std::vector<EventEnvelope>> read_history(std::string_view text) {
  return json::read_text<std::vector<EventEnvelope>>(text);
}

// --- wire messages ---

std::string WireMsg::to_json() const { return json::to_compact(*this); }
// Indexes by the variant's position, so kWireKinds must keep the same order as the alternatives of
// `v`.
std::string_view WireMsg::kind_name() const { return kWireKinds[v.index()]; }

json::Result<size_t> WireMsg::variant_of_tag(std::string_view tag) {
  size_t i = json::schema_of<WireMsg>.lookup(tag);
  if (i < std::size(kWireKinds)) return i;
  return json::to_error(json::unknown_variant(tag, kWireKinds));
}

std::string serialize_wire_msg(const WireMsg& msg) { return json::to_compact(msg); }
void serialize_wire_msg(const WireMsg& msg, std::string& out) { json::write_compact(out, msg); }
void serialize_event_msg(const EventEnvelope& env, std::string& out) {
  // The tag first, then the envelope's members: its own '{' becomes the comma.
  out.append(R"({"type":"event")");
  // `out` may already hold other text, so the place of the envelope's '{' is measured rather than
  // assumed.
  std::size_t at = out.size();
  json::write_compact(out, env);
  if (out.size() == at + 2)
    out.erase(at, 1);  // no members: "{}" leaves the closing brace
  else
    out[at] = ',';
}

namespace {

// The commonest frame by far, a text delta's event, in the one shape the writer
// gives it: {"type":"event","session_id":S,"seq":N,"ts":N,"event":{"kind":
// "text_delta","text":S[,"phase":S]}}, no white space, strings without escapes
// or control bytes, integers without sign, fraction or exponent. Such a text
// reads in one pass to what the general reader makes of it; any other byte
// sends the whole frame to the general reader, which alone gives errors.
struct ShapeReader {
  // The next unread byte. A failed lit() leaves it in place, so an optional literal can be tried
  // and passed over; a failed str() or u64() may have moved it, and the caller must then give up.
  const char* p;
  const char* end;

  bool lit(std::string_view s) {
    if (static_cast<size_t>(end - p) < s.size() || std::memcmp(p, s.data(), s.size()) != 0) return false;
    p += s.size();
    return true;
  }
  bool str(std::string& out) {
    if (p == end || *p != '"') return false;
    const char* from = ++p;
    bool ascii = true;
    for (; p < end; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      ascii = ascii && c < 0x80;
    }
    if (p == end) return false;
    std::string_view v(from, static_cast<size_t>(p - from));
    if (!ascii && !base::utf8::valid(v)) return false;
    ++p;
    out.assign(v);
    return true;
  }
  bool u64(uint64_t& out) {
    const char* from = p;
    uint64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    // A longer run of digits may have wrapped `v`, which is harmless because the count rejects it
    // before `v` is used. "0" passes, "01" and an empty run do not.
    size_t n = static_cast<size_t>(p - from);
    // Nineteen digits always fit; a leading zero is the general reader's to refuse.
    if (n == 0 || n > 19 || (n > 1 && *from == '0')) return false;
    out = v;
    return true;
  }
};

bool read_text_delta_frame(std::string_view text, WireMsg& out) {
  ShapeReader r{text.data(), text.data() + text.size()};
  EventEnvelope env;
  AgentEvent::TextDelta td;
  if (!r.lit(R"({"type":"event","session_id":)") || !r.str(env.session_id) || !r.lit(R"(,"seq":)") ||
      !r.u64(env.seq) || !r.lit(R"(,"ts":)") || !r.u64(env.ts) ||
      !r.lit(R"(,"event":{"kind":"text_delta","text":)") || !r.str(td.text))
    return false;
  // Without a phase the cursor has not moved and the closing braces are checked next. emplace()
  // makes the string that str() fills; on failure the whole local event is thrown away.
  if (r.lit(R"(,"phase":)")) {
    if (!r.str(td.phase.emplace())) return false;
  }
  // Trailing bytes, even white space, leave the frame to the general reader. `out` is written only
  // past this point.
  if (!r.lit("}}") || r.p != r.end) return false;
  env.event = AgentEvent(std::move(td));
  out = WireMsg(std::move(env));
  return true;
}

}  // namespace

json::Result<WireMsg> parse_wire_msg(std::string_view text) {
  // The default message is just a place for the quick reader to fill; when that declines, it is
  // discarded and the text is read again from the start.
  json::Result<WireMsg> r{WireMsg{}};
  if (read_text_delta_frame(text, r.value())) return r;
  return json::read_text<WireMsg>(text);
}
json::Result<WireMsg> read_wire_msg_from_bytes(std::string_view bytes) { return parse_wire_msg(bytes); }
json::Result<WireMsg> read_wire_msg_from_value(nlohmann::json value) {
  return json::read_value<WireMsg>(std::move(value));
}

std::string pretty_value(const nlohmann::json& value) { return json::dump_pretty(value); }

// --- identifiers and timestamps ---

uint64_t now_ms() { return base::epoch_ms_now(); }

std::string uuid_simple() {
  std::string u = base::crypto::uuid_v4();
  std::string out;
  out.reserve(32);
  for (char c : u)
    if (c != '-') out += c;
  return out;
}

// Twelve hex digits are 48 bits. In a version 4 UUID the fixed version digit is the thirteenth, so
// it is cut off, but clashes are far likelier than with the full id.
std::string short_id() { return uuid_simple().substr(0, 12); }

}  // namespace runner::protocol
