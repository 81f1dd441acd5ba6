#pragma once
// One row of the table scripts/bench.sh prints at its end: a tab-separated line
// "SUMMARY measure ours baseline ratio goal met|NOT MET" on standard output,
// next to each benchmark's own report.
#include <cstdio>
#include <string>

namespace bench {

inline void summary_row(const std::string& measure, const std::string& ours, const std::string& baseline,
                        const std::string& ratio, const std::string& goal, bool met) {
  std::printf("SUMMARY\t%s\t%s\t%s\t%s\t%s\t%s\n", measure.c_str(), ours.c_str(), baseline.c_str(), ratio.c_str(),
              goal.c_str(), met ? "met" : "NOT MET");
  std::fflush(stdout);
}

// A number with `digits` decimals and a unit, for the table's columns.
inline std::string fmt_num(double v, int digits, const char* unit = "") {
  char buf[64];
  // A ratio reads "0.18x"; other units stand apart ("3.2 ms").
  bool apart = *unit && std::string(unit) != "x";
  std::snprintf(buf, sizeof buf, "%.*f%s%s", digits, v, apart ? " " : "", unit);
  return buf;
}

}  // namespace bench
