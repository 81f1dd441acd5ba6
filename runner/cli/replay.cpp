#include "runner/cli/replay.h"

#include <cstring>
#include <deque>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json/text_reader.h"
#include "base/json/write.h"

namespace runner::cli {

using runner::protocol::EventEnvelope;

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
  std::deque<std::string> unescaped;  // texts that held escapes; a deque keeps them in place
  std::vector<Step> steps;
  std::vector<EventEnvelope> events;
  size_t scanned = 0;
  size_t full = 0;
};

namespace {

// Reads one page. Faults of the JSON text throw `JsonError`; a page not in the
// writer's array form throws `Other`; an envelope in another form is read alone.
class Scanner {
 public:
  Scanner(ReplayPage::Data& d, std::string_view page, bool json) : d_(d), r_(page), json_(json) {}

  void page() {
    if (!take("[")) throw Other{};
    r_.enter();
    if (take("]")) return r_.finish();
    for (;;) {
      const char* start = r_.p_;
      size_t steps = d_.steps.size(), unescaped = d_.unescaped.size();
      if (scan_envelope()) {
        ++d_.scanned;
      } else {
        d_.steps.resize(steps);
        d_.unescaped.resize(unescaped);
        r_.p_ = start;
        read_alone(start);
      }
      if (take("]")) break;
      if (!take(",")) throw Other{};
    }
    r_.finish();
  }

 private:
  bool take(std::string_view word) {
    if (static_cast<size_t>(r_.end_ - r_.p_) < word.size() || std::memcmp(r_.p_, word.data(), word.size()) != 0)
      return false;
    r_.p_ += word.size();
    return true;
  }

  // A string in the writer's form, unescaped.
  bool string(std::string_view& out) {
    if (r_.p_ >= r_.end_ || *r_.p_ != '"') return false;
    const char* open = r_.p_;
#if defined(__SSE2__)
    // Most strings are short and plain: their end in a block or two.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    for (const char* p = open + 1; r_.end_ - p >= 16; p += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash));
      m = _mm_or_si128(m, _mm_cmplt_epi8(v, space));  // signed: controls and bytes >= 0x80
      if (int bits = _mm_movemask_epi8(m)) {
        const char* q = p + __builtin_ctz(static_cast<unsigned>(bits));
        if (*q != '"') break;
        out = std::string_view(open + 1, static_cast<size_t>(q - open - 1));
        r_.p_ = q + 1;
        return true;
      }
    }
#endif
    std::string_view v = r_.parse_string_view(scratch_);
    if (v.data() >= r_.begin_ && v.data() < r_.end_) {  // no escape
      out = v;
      return true;
    }
    if (json_) {
      // Drawn as the bytes it came in: only the escapes the writer makes.
      written_.clear();
      base::json::write_string(written_, v);
      if (std::string_view(written_) != std::string_view(open, static_cast<size_t>(r_.p_ - open))) return false;
    }
    out = d_.unescaped.emplace_back(v);
    return true;
  }
  bool string() {
    std::string_view ignored;
    return string(ignored);
  }
  // A count in the writer's form: digits, no leading zero, well within 64 bits.
  bool count() {
    const char* p = r_.p_;
    while (p < r_.end_ && *p >= '0' && *p <= '9') ++p;
    size_t n = static_cast<size_t>(p - r_.p_);
    if (n == 0 || n > 19 || (n > 1 && *r_.p_ == '0')) return false;
    r_.p_ = p;
    return true;
  }
  void step(Step::Kind kind, std::string_view sid, std::string_view text = {}) {
    if (!json_) d_.steps.push_back(Step{kind, sid, text});
  }

  // One envelope of a kind read here, in the writer's form; false for any other.
  bool scan_envelope() {
    const char* start = r_.p_;
    std::string_view sid, kind, text;
    if (!take(R"({"session_id":)") || !string(sid) || !take(R"(,"seq":)") || !count() || !take(R"(,"ts":)") ||
        !count() || !take(R"(,"event":{"kind":)") || !string(kind))
      return false;
    if (kind == "text_delta") {
      if (!take(R"(,"text":)") || !string(text)) return false;
      if (take(R"(,"phase":)") && !string()) return false;
      step(Step::Kind::Text, sid, text);
    } else if (kind == "user_message") {
      if (!take(R"(,"turn_id":)") || !string() || !take(R"(,"text":)") || !string(text)) return false;
      step(Step::Kind::User, sid, text);
    } else if (kind == "turn_started") {
      if (!take(R"(,"turn_id":)") || !string()) return false;
    } else if (kind == "reasoning") {
      if (!take(R"(,"text":)") || !string()) return false;
    } else if (kind == "status") {
      if (!take(R"(,"status":)") || !string()) return false;
    } else if (kind == "tool_end") {
      // A failure draws a line: the full reader's.
      if (!take(R"(,"call_id":)") || !string() || !take(R"(,"ok":true,"output":)") || !string()) return false;
    } else if (kind == "turn_ended") {
      if (!take(R"(,"turn_id":)") || !string() || !take(R"(,"outcome":"completed")")) return false;
      step(Step::Kind::Completed, sid);
    } else if (kind == "heartbeat") {
      if (!take(R"(,"turn_id":)") || !string() || !take(R"(,"elapsed_ms":)") || !count() ||
          !take(R"(,"idle_ms":)") || !count() || !take(R"(,"stalled":false)"))
        return false;
    } else {
      return false;
    }
    if (!take("}}")) return false;
    if (json_) d_.steps.push_back(Step{Step::Kind::Line, {}, std::string_view(start, static_cast<size_t>(r_.p_ - start))});
    return true;
  }

  // An envelope in another form, through the full reader; the cursor moves past it.
  void read_alone(const char* start) {
    r_.skip_value(true);
    auto env = runner::protocol::read_event_envelope(std::string_view(start, static_cast<size_t>(r_.p_ - start)));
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
  // Room for as many steps as a page of short envelopes has (most are about
  // 130 bytes), not for the most a page could hold: untouched room would be
  // handed out again for the next page's text and faulted in there.
  d.steps.reserve(events.size() / 128);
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
  auto all = runner::protocol::read_history(events);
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

std::string ReplayPage::take_text() {
  if (!d_) return {};
  std::string text = std::move(d_->text);
  d_.reset();
  return text;
}

size_t ReplayPage::scanned() const { return d_->scanned; }
size_t ReplayPage::read_whole() const { return d_->full; }

}  // namespace runner::cli
