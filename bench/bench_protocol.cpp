// Reading an event frame into its typed record and writing it back, against nlohmann's
// parse and dump of the same text in the same run. Prints read and write ratios at the end.
// A second read baseline for the `text_delta` frame: simdjson's on-demand reader filling
// the same record (it checks neither duplicate members nor positions, as ours does).
#include <benchmark/benchmark.h>

#include "bench/summary.h"

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "runner/protocol/protocol.h"

namespace {

using namespace runner::protocol;

// The frame is a function-local static, built on the first call and then shared by reference.
// BENCHMARK_CAPTURE evaluates its arguments inside the registered function, so a frame is only
// made when a benchmark that uses it runs.
const std::string& text_delta_frame() {
  static const std::string f =
      R"({"type":"event","session_id":"a1b2c3d4e5f6","seq":42,"ts":1734567890123,"event":{"kind":"text_delta","text":"Hello world"}})";
  return f;
}

const std::string& tool_end_frame() {
  static const std::string f = [] {
    std::string data;
    data.reserve(4 << 20);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 7 has no common factor with 64, so each run of 64 characters uses the whole alphabet once,
    // and `i / 64` shifts the next run by one: i = 0 gives 'A', i = 1 gives 'H', i = 64 gives
    // index 449 % 64 = 1, 'B'. The length is a multiple of four, so base64 needs no '=' at the
    // end.
    for (size_t i = 0; i < (4u << 20); ++i) data += alphabet[(i * 7 + i / 64) % 64];
    WireMsg m = EventEnvelope{"a1b2c3d4e5f6", 43, 1734567890124,
                              AgentEvent::ToolEnd{"call_1", true, "screenshot taken",
                                                  {ToolImage{"image/png", data, false}}}};
    return serialize_wire_msg(m);
  }();
  return f;
}

void read_ours(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    // The record is also destroyed inside the loop, so releasing its memory counts towards the
    // read time, as it does for the tree in `read_nlohmann`.
    auto r = parse_wire_msg(frame);
    if (!r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
void read_nlohmann(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    // This builds nlohmann's generic tree and stops there; no typed record is filled from it. Bad
    // input would throw, so there is no result to check.
    auto j = nlohmann::json::parse(frame);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
// The `text_delta` event frame read by simdjson on demand into the same record.
bool read_text_delta_simdjson(simdjson::ondemand::parser& parser, const simdjson::padded_string& text, WireMsg& out) {
  simdjson::ondemand::document doc;
  // `get` returns an error code that is zero on success, so a true condition here and below means
  // failure. Each failure returns before `out` is assigned.
  if (parser.iterate(text).get(doc)) return false;
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return false;
  EventEnvelope env;
  // A view into memory the parser or the text owns, valid only until the parser's next `iterate`.
  // What outlives this call is copied into the record with `assign` or `emplace`.
  std::string_view type;
  bool have_type = false, have_event = false;
  // On-demand reading goes forward once, so members are taken in whatever order they come, and
  // unknown ones are passed over.
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    auto value = field.value();
    if (key == "type") {
      if (value.get_string().get(type)) return false;
      have_type = true;
    } else if (key == "session_id") {
      std::string_view v;
      if (value.get_string().get(v)) return false;
      env.session_id.assign(v);
    } else if (key == "seq") {
      if (value.get_uint64().get(env.seq)) return false;
    } else if (key == "ts") {
      if (value.get_uint64().get(env.ts)) return false;
    } else if (key == "event") {
      simdjson::ondemand::object ev;
      if (value.get_object().get(ev)) return false;
      AgentEvent::TextDelta td;
      std::string_view kind;
      for (auto ef : ev) {
        std::string_view ek;
        if (ef.unescaped_key().get(ek)) return false;
        auto ev_value = ef.value();
        std::string_view v;
        if (ek == "kind") {
          if (ev_value.get_string().get(kind)) return false;
          // Only this one kind is read; another kind ends the read at once, before a record is
          // made.
          if (kind != "text_delta") return false;
        } else if (ek == "text") {
          if (ev_value.get_string().get(v)) return false;
          td.text.assign(v);
        } else if (ek == "phase") {
          if (ev_value.get_string().get(v)) return false;
          td.phase.emplace(v);
        }
      }
      // Still empty here means the event had no `kind` member.
      if (kind.empty()) return false;
      env.event = std::move(td);
      have_event = true;
    }
  }
  // `type` is tested only after the loop because it may come after `event`. A missing
  // `session_id`, `seq` or `ts` is not rejected and keeps the envelope's initial value.
  if (!have_type || type != "event" || !have_event) return false;
  out = WireMsg(std::move(env));
  return true;
}

void read_simdjson(benchmark::State& state, const std::string& frame) {
  simdjson::ondemand::parser parser;
  // simdjson needs readable bytes past the end of the text, so the frame is copied once into a
  // padded buffer, outside the timed loop.
  simdjson::padded_string text(frame);
  {
    // One untimed read must equal our reader's record before timing starts, so a reader that drops
    // a member cannot post a good time. It also lets the parser allocate its buffers beforehand.
    WireMsg check;
    if (!read_text_delta_simdjson(parser, text, check) || !(check == *parse_wire_msg(frame))) {
      state.SkipWithError("simdjson read a different record");
      return;
    }
  }
  for (auto _ : state) {
    // A fresh record each time, so its strings are filled from nothing, as in a `parse_wire_msg`
    // result.
    WireMsg m;
    if (!read_text_delta_simdjson(parser, text, m)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void write_ours(benchmark::State& state, const std::string& frame) {
  WireMsg m = *parse_wire_msg(frame);
  for (auto _ : state) {
    std::string s = serialize_wire_msg(m);
    benchmark::DoNotOptimize(s);
  }
}
void write_nlohmann(benchmark::State& state, const std::string& frame) {
  // Parsed once outside the loop, so only `dump` is timed. The default object type sorts its
  // members by key, so their order can differ from the frame's.
  nlohmann::json j = nlohmann::json::parse(frame);
  for (auto _ : state) {
    std::string s = j.dump();
    benchmark::DoNotOptimize(s);
  }
}

// The function and capture name form the run's name, here `read_ours/text_delta`, which `main`
// looks up as text. Rename one without the other and its ratio silently disappears.
BENCHMARK_CAPTURE(read_ours, text_delta, text_delta_frame());
BENCHMARK_CAPTURE(read_nlohmann, text_delta, text_delta_frame());
BENCHMARK_CAPTURE(read_simdjson, text_delta, text_delta_frame());
BENCHMARK_CAPTURE(write_ours, text_delta, text_delta_frame());
BENCHMARK_CAPTURE(write_nlohmann, text_delta, text_delta_frame());
// `Unit` leaves the run's name alone, but `Iterations` or `UseRealTime` would add a suffix and
// `main` would no longer find the run.
BENCHMARK_CAPTURE(read_ours, tool_end_4MiB, tool_end_frame())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_nlohmann, tool_end_4MiB, tool_end_frame())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_ours, tool_end_4MiB, tool_end_frame())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_nlohmann, tool_end_4MiB, tool_end_frame())->Unit(benchmark::kMillisecond);

// Keeps the time per iteration of every run, to print the ratios afterwards.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  // Aggregates such as mean or median are left out; with repetitions, the last one reported
  // replaces the earlier ones. The base call keeps the usual console table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        ns[r.benchmark_name()] = r.GetAdjustedRealTime() * multiplier(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
  // The adjusted time is in the run's own unit, so 2.5 from a millisecond run becomes 2.5 * 1e6 =
  // 2,500,000 ns. The default case covers seconds.
  static double multiplier(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond: return 1;
      case benchmark::kMicrosecond: return 1e3;
      case benchmark::kMillisecond: return 1e6;
      default: return 1e9;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Fills `reporter.ns`, so it has to come before the lookups below.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratio = ours / nlohmann (goal: read <= 0.25, write <= 0.20 for text_delta, <= 0.50 for 4 MiB)\n");
  bool all_met = true;
  for (const char* frame : {"text_delta", "tool_end_4MiB"}) {
    bool small = std::string_view(frame) == "text_delta";
    for (auto [op, goal] : {std::pair{"read", 0.25}, std::pair{"write", small ? 0.2 : 0.5}}) {
      std::string ours = std::string(op) + "_ours/" + frame;
      std::string base = std::string(op) + "_nlohmann/" + frame;
      // A filtered run may lack either side; that pair is skipped and leaves `all_met` as it was.
      // Testing with `count` first matters because `[]` would insert a zero time.
      if (!reporter.ns.count(ours) || !reporter.ns.count(base)) continue;
      double ratio = reporter.ns[ours] / reporter.ns[base];
      bool met = ratio <= goal;
      all_met = all_met && met;
      std::printf("%-14s %-5s ours %12.1f ns  nlohmann %12.1f ns  ratio %.3f  %s\n", frame, op,
                  reporter.ns[ours], reporter.ns[base], ratio, met ? "met" : "NOT MET");
      bench::summary_row(std::string("event frame ") + op + ", " + frame, bench::fmt_num(reporter.ns[ours], 1, "ns"),
                         bench::fmt_num(reporter.ns[base], 1, "ns nlohmann"), bench::fmt_num(ratio, 3, "x"),
                         "<= " + bench::fmt_num(goal, 2, "x"), met);
    }
  }
  // Reported apart from the goals above: the outcome does not enter `all_met`.
  if (reporter.ns.count("read_ours/text_delta") && reporter.ns.count("read_simdjson/text_delta")) {
    double o = reporter.ns["read_ours/text_delta"], b = reporter.ns["read_simdjson/text_delta"];
    std::printf("%-14s %-5s ours %12.1f ns  simdjson %12.1f ns  ratio %.3f  (aim <= 1.0) %s\n", "text_delta", "read",
                o, b, o / b, o / b <= 1.0 ? "met" : "NOT MET");
    bench::summary_row("event frame read, text_delta, vs simdjson", bench::fmt_num(o, 1, "ns"),
                       bench::fmt_num(b, 1, "ns simdjson on-demand"), bench::fmt_num(o / b, 2, "x"), "<= 1.0x",
                       o / b <= 1.0);
  }
  std::printf("%s\n", all_met ? "all goals met" : "some goals not met");
  benchmark::Shutdown();
  // The exit status does not depend on the goals; a miss shows only in the printed lines and
  // summary rows.
  return 0;
}
