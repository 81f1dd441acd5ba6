// Notification candidates of one workspace (5,000 inbox rows, 200 groups, 500
// deliveries, 50 muted preferences) against a bare loop that reads the same
// members of the same values and builds nothing. Prints both times and the
// goal: candidates under 2 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "desktop-core/modules/notifications.h"

namespace {

using nlohmann::json;
namespace nt = desktop_core::modules::notifications;

struct Inputs {
  std::vector<json> rows, deliveries, groups;
  std::unordered_set<std::string> muted;
};

// Built once, and fetched by both benchmarks ahead of their timed loops, so they walk the very
// same values and neither pays for building them.
const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs out;
    for (int i = 0; i < 5000; ++i) {
      std::string n = std::to_string(i);
      // Of every 20 rows, 12 are sessions, 5 groups and 3 directs: 3,000, 1,250 and 750 in all.
      int kind = i % 20;
      if (kind < 12) {
        out.rows.push_back(json{{"kind", "session"}, {"unread", i % 3 == 0}, {"muted", i % 97 == 0},
                                {"agent", {{"id", "agt_" + std::to_string(i % 40)}, {"name", "Agent"}}},
                                {"name", "Session " + n}, {"preview", "the build finished with 3 warnings"}});
      } else if (kind < 17) {
        // Ids repeat every 200 rows, so rows 12 and 212 both name grp_12. Some previews come from
        // the user id that `BM_Candidates` passes: row 36 has 36 % 4 = 0 and 36 % 7 = 1, so its
        // sender is user u_1.
        out.rows.push_back(json{{"kind", "group"}, {"group_id", "grp_" + std::to_string(i % 200)},
                                {"unread", i % 2 == 0}, {"muted", i % 89 == 0}, {"name", "Group " + n},
                                {"preview", "see the notes from today"},
                                {"preview_sender", {{"kind", i % 4 ? "agent" : "user"}, {"id", "u_" + std::to_string(i % 7)}}}});
      } else {
        // Direct rows are always unread and carry no `muted` member, so reading it here takes the
        // missing-member path.
        out.rows.push_back(json{{"kind", "direct"}, {"direct_id", "dm_" + n}, {"unread", true},
                                {"notify_seq", i % 5}, {"peer", {{"name", "Peer " + n}}}, {"preview", "ok"}});
      }
    }
    for (int i = 0; i < 500; ++i)
      out.deliveries.push_back(json{{"session_id", "ses_" + std::to_string(i)},
                                    {"agent", {{"id", "agt_" + std::to_string(i % 40)}, {"name", "Agent"}}},
                                    {"preview", "done"}, {"last_delivery_seq", 100 + i}});
    for (int i = 0; i < 200; ++i) {
      json g{{"id", "grp_" + std::to_string(i)}, {"name", "Group"}, {"preview", "hello"},
             {"main_stream", {{"updated_at", 1700000000000 + i}}}, {"notify_seq", i % 3}};
      // Only every sixth group has this member, 34 of the 200; for the rest the lookup finds
      // nothing.
      if (i % 6 == 0) g["notify_thread_root_id"] = "msg_" + std::to_string(i);
      out.groups.push_back(std::move(g));
    }
    // Odd numbers mute sessions and even ones groups, 25 each: 1 gives "session:ses_1", 2 gives
    // "group:grp_2".
    for (int i = 0; i < 50; ++i) out.muted.insert(i % 2 ? "session:ses_" + std::to_string(i) : "group:grp_" + std::to_string(i));
    return out;
  }();
  return in;
}

void BM_Candidates(benchmark::State& state) {
  const auto& in = inputs();
  size_t n = 0;
  for (auto _ : state) {
    auto c = nt::candidates(in.rows, 4000, in.deliveries, in.groups, in.muted, "u_1");
    // The sum only keeps the results in use, so the calls can't be optimised away.
    n += c.size();
    benchmark::DoNotOptimize(c.data());
  }
  benchmark::DoNotOptimize(n);
}

// Every member the candidates read, read once, summed; nothing built.
void BM_BareLoop(benchmark::State& state) {
  const auto& in = inputs();
  using nt::bool_of;
  using nt::int_of;
  using nt::text_of;
  // Returns a reference so that no JSON is copied in the loop. A missing member gives one shared
  // null value, which outlives the call; a direct row has no `agent`, for example, and still goes
  // through the same reads.
  auto sub = [](const json& o, const char* k) -> const json& {
    static const json none;
    auto it = o.find(k);
    return it == o.end() ? none : *it;
  };
  for (auto _ : state) {
    // Adds up text lengths, flags and numbers. The total means nothing by itself; it makes every
    // read count towards a used value.
    size_t acc = 0;
    for (const auto& r : in.rows) {
      acc += text_of(r, "kind").size() + bool_of(r, "muted") + bool_of(r, "unread");
      acc += text_of(sub(r, "agent"), "id").size() + text_of(r, "group_id").size();
      const auto& s = sub(r, "preview_sender");
      acc += text_of(s, "kind").size() + text_of(s, "id").size();
      acc += text_of(r, "name").size() + text_of(r, "preview").size() + text_of(r, "direct_id").size();
      acc += text_of(sub(r, "peer"), "name").size() + static_cast<size_t>(int_of(r, "notify_seq"));
    }
    for (const auto& d : in.deliveries) {
      const auto& a = sub(d, "agent");
      acc += text_of(d, "session_id").size() + text_of(a, "id").size() + text_of(a, "name").size();
      acc += text_of(d, "preview").size() + static_cast<size_t>(int_of(d, "last_delivery_seq"));
    }
    for (const auto& g : in.groups) {
      acc += text_of(g, "id").size() + static_cast<size_t>(int_of(sub(g, "main_stream"), "updated_at"));
      acc += text_of(g, "name").size() + text_of(g, "preview").size() + static_cast<size_t>(int_of(g, "notify_seq"));
      acc += text_of(g, "notify_thread_root_id").size();
    }
    benchmark::DoNotOptimize(acc);
  }
}

// `main` looks the times up by these exact names. An argument or a fixed iteration count would add
// a suffix to the name, and the closing line would no longer print.
BENCHMARK(BM_Candidates)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareLoop)->Unit(benchmark::kMicrosecond);

// Time per iteration by full benchmark name. The values are microseconds only because both
// benchmarks are registered with that unit.
std::map<std::string, double> g_us;

class TimeReporter : public benchmark::ConsoleReporter {
 public:
  // Prints the usual table through the base class, then keeps the times for `main`. A later run
  // under the same name replaces the earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) g_us[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // `operator[]` gives 0 for a benchmark that a command-line filter left out. The check below then
  // skips the comparison, which also avoids dividing by zero.
  double ours = g_us["BM_Candidates"], base = g_us["BM_BareLoop"];
  if (ours > 0 && base > 0)
    std::printf("candidates %.0f us, bare loop %.0f us, ratio %.2f (goal: candidates < 2000 us)\n", ours, base,
                ours / base);
  benchmark::Shutdown();
}
