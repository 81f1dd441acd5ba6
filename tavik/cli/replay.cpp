#include "tavik/cli/replay.h"

#include <cstring>

#include "base/json/text_reader.h"
#include "base/json/write.h"

namespace tavik::cli {

using tavik::protocol::EventEnvelope;

namespace {

// What a drawn envelope does; kinds that draw nothing leave no step.
struct Step {
  enum class Kind : uint8_t { Line, Text, User, Completed, Event } kind;
  std::string_view session_id, text;
  size_t event = 0;  // Event: the index in the page's envelopes
};

// Not the writer's form: the envelope goes to the full reader.
struct Other {};

}  // namespace

struct ReplayPage::Data {
  std::string text;
  std::string unescaped;  // reserved once, so the views into it stay put
  std::vector<Step> steps;
  std::vector<EventEnvelope> events;
  size_t scanned = 0;
  size_t full = 0;
};

namespace {

// Reads one page. Faults of the JSON text throw (`JsonError`), a form it does
// not read throws `Other`.
class Scanner {
 public:
  Scanner(ReplayPage::Data& d, std::string_view page, bool json) : d_(d), r_(page), json_(json) {}

  void page() {
    take('[');
    r_.enter();
    if (r_.p_ < r_.end_ && *r_.p_ == ']') {
      ++r_.p_;
      r_.finish();
      return;
    }
    for (;;) {
      const char* start = r_.p_;
      size_t steps = d_.steps.size(), unescaped = d_.unescaped.size();
      try {
        scan_envelope();
        ++d_.scanned;
      } catch (const Other&) {
        d_.steps.resize(steps);
        d_.unescaped.resize(unescaped);
        r_.p_ = start;
        read_alone(start);
      }
      if (r_.p_ >= r_.end_) throw Other{};
      char c = *r_.p_++;
      if (c == ']') break;
      if (c != ',') throw Other{};
    }
    r_.finish();
  }

 private:
  void take(char c) {
    if (r_.p_ >= r_.end_ || *r_.p_ != c) throw Other{};
    ++r_.p_;
  }
  void take(std::string_view word) {
    if (static_cast<size_t>(r_.end_ - r_.p_) < word.size() || std::memcmp(r_.p_, word.data(), word.size()) != 0)
      throw Other{};
    r_.p_ += word.size();
  }
  bool next_is(std::string_view word) const {
    return static_cast<size_t>(r_.end_ - r_.p_) >= word.size() && std::memcmp(r_.p_, word.data(), word.size()) == 0;
  }

  // A string in the writer's form: its text, unescaped.
  std::string_view string() {
    if (r_.p_ >= r_.end_ || *r_.p_ != '"') throw Other{};
    const char* open = r_.p_;
    std::string_view v = r_.parse_string_view(scratch_);
    if (v.data() >= r_.begin_ && v.data() < r_.end_) return v;  // no escape
    if (json_) {
      // Drawn as the bytes it came in: only the escapes the writer makes.
      written_.clear();
      base::json::write_string(written_, v);
      if (std::string_view(written_) != std::string_view(open, static_cast<size_t>(r_.p_ - open))) throw Other{};
    }
    size_t at = d_.unescaped.size();
    d_.unescaped.append(v);
    return std::string_view(d_.unescaped).substr(at, v.size());
  }
  // A count in the writer's form: digits, no leading zero, well within 64 bits.
  void count() {
    const char* p = r_.p_;
    while (p < r_.end_ && *p >= '0' && *p <= '9') ++p;
    size_t n = static_cast<size_t>(p - r_.p_);
    if (n == 0 || n > 19 || (n > 1 && *r_.p_ == '0')) throw Other{};
    r_.p_ = p;
  }
  bool boolean() {
    if (next_is("true")) {
      r_.p_ += 4;
      return true;
    }
    take("false");
    return false;
  }
  void step(Step::Kind kind, std::string_view sid, std::string_view text = {}) {
    if (!json_) d_.steps.push_back(Step{kind, sid, text});
  }

  // One envelope of a kind read here, in the writer's form.
  void scan_envelope() {
    const char* start = r_.p_;
    take(R"({"session_id":)");
    std::string_view sid = string();
    take(R"(,"seq":)");
    count();
    take(R"(,"ts":)");
    count();
    take(R"(,"event":{"kind":)");
    std::string_view kind = string();
    if (kind == "text_delta") {
      take(R"(,"text":)");
      std::string_view text = string();
      if (next_is(R"(,"phase":)")) {
        r_.p_ += 9;
        string();
      }
      step(Step::Kind::Text, sid, text);
    } else if (kind == "user_message") {
      take(R"(,"turn_id":)");
      string();
      take(R"(,"text":)");
      step(Step::Kind::User, sid, string());
    } else if (kind == "turn_started") {
      take(R"(,"turn_id":)");
      string();
    } else if (kind == "reasoning") {
      take(R"(,"text":)");
      string();
    } else if (kind == "status") {
      take(R"(,"status":)");
      string();
    } else if (kind == "tool_end") {
      take(R"(,"call_id":)");
      string();
      take(R"(,"ok":)");
      if (!boolean()) throw Other{};  // a failure's line: the full reader
      take(R"(,"output":)");
      string();
    } else if (kind == "turn_ended") {
      take(R"(,"turn_id":)");
      string();
      take(R"(,"outcome":)");
      if (string() != "completed") throw Other{};
      step(Step::Kind::Completed, sid);
    } else if (kind == "heartbeat") {
      take(R"(,"turn_id":)");
      string();
      take(R"(,"elapsed_ms":)");
      count();
      take(R"(,"idle_ms":)");
      count();
      take(R"(,"stalled":)");
      if (boolean()) throw Other{};
    } else {
      throw Other{};
    }
    take("}}");
    std::string_view envelope(start, static_cast<size_t>(r_.p_ - start));
    if (json_) d_.steps.push_back(Step{Step::Kind::Line, {}, envelope});
  }

  // An envelope in another form, through the full reader; the cursor moves past it.
  void read_alone(const char* start) {
    r_.skip_value(true);
    auto env = tavik::protocol::read_event_envelope(std::string_view(start, static_cast<size_t>(r_.p_ - start)));
    if (!env) throw Other{};  // its error is told with the page's positions
    d_.steps.push_back(Step{Step::Kind::Event, {}, {}, d_.events.size()});
    d_.events.push_back(std::move(*env));
    ++d_.full;
  }

  ReplayPage::Data& d_;
  base::json::TextReader r_;
  bool json_;
  std::string scratch_, written_;
};

}  // namespace

ReplayPage::ReplayPage() = default;
ReplayPage::ReplayPage(ReplayPage&&) noexcept = default;
ReplayPage& ReplayPage::operator=(ReplayPage&&) noexcept = default;
ReplayPage::~ReplayPage() = default;

base::Result<ReplayPage> ReplayPage::read(std::string text, size_t at, size_t size, bool json) {
  ReplayPage page;
  page.d_ = std::make_unique<Data>();
  Data& d = *page.d_;
  d.text = std::move(text);
  std::string_view events = std::string_view(d.text).substr(at, size);
  d.unescaped.reserve(events.size());
  d.steps.reserve(events.size() / 64);
  try {
    Scanner(d, events, json).page();
    return page;
  } catch (const Other&) {
  } catch (const base::json::JsonError&) {
  }
  // The whole page through the full reader: its envelopes, or its error.
  d.steps.clear();
  d.events.clear();
  d.scanned = d.full = 0;
  auto all = tavik::protocol::read_history(events);
  if (!all) return std::move(all).error();
  d.events = std::move(*all);
  for (size_t i = 0; i < d.events.size(); ++i) d.steps.push_back(Step{Step::Kind::Event, {}, {}, i});
  d.full = d.events.size();
  return page;
}

void ReplayPage::draw(Renderer& r) const {
  for (const Step& s : d_->steps) {
    switch (s.kind) {
      case Step::Kind::Line: r.envelope_line(s.text); break;
      case Step::Kind::Text: r.text_delta(s.session_id, s.text); break;
      case Step::Kind::User: r.user_message(s.session_id, s.text); break;
      case Step::Kind::Completed: r.turn_completed(); break;
      case Step::Kind::Event: r.render(d_->events[s.event], true); break;
    }
  }
}

size_t ReplayPage::scanned() const { return d_->scanned; }
size_t ReplayPage::read_whole() const { return d_->full; }

}  // namespace tavik::cli
