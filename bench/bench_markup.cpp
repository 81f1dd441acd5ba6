// The search text's markup removal against a byte copy of the same text: 1 MiB
// of ordinary markdown, and lines of unmatched backtick runs or brackets (each
// opener without a partner), at growing sizes. Linear means the ratio to the
// copy stays flat as the input grows.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "desktop-core/messages/search_text.h"

namespace {

using desktop_core::messages::search_text::strip_markup;

std::string markdown(size_t bytes) {
  const std::string block =
      "## Release notes for the *desktop* app\n"
      "> A quoted line with `inline code` and a [link to the docs](https://example.com/docs).\n"
      "- item one with **bold** and _underscored_ words\n"
      "- item two with ~~struck~~ text and an image ![chart](chart.png)\n"
      "| col a | col b |\n|---|:-:|\n| 1 | 2 |\n"
      "```cpp\nint main() { return *p; }\n```\n"
      "Plain paragraph text that goes on for a while, with an escaped \\* star and a lone ` tick.\n\n";
  std::string out;
  while (out.size() < bytes) out += block;
  out.resize(bytes);
  return out;
}

// One line of `runs` backtick runs of lengths 1..runs, each length once, so no run has a partner.
std::string unmatched_backticks(size_t runs) {
  std::string out;
  for (size_t n = 1; n <= runs; ++n) {
    out.append(n, '`');
    out.push_back('x');
  }
  return out;
}

// One line of `count` "[" and "![" that never close.
std::string unmatched_brackets(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i % 2) ? "[a " : "![b ";
  return out;
}

void run_strip(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::string out = strip_markup(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

void run_copy(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    out.resize(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Markdown_Strip(benchmark::State& s) { run_strip(s, markdown(static_cast<size_t>(s.range(0)))); }
void BM_Markdown_Copy(benchmark::State& s) { run_copy(s, markdown(static_cast<size_t>(s.range(0)))); }
void BM_Backticks_Strip(benchmark::State& s) { run_strip(s, unmatched_backticks(static_cast<size_t>(s.range(0)))); }
void BM_Backticks_Copy(benchmark::State& s) { run_copy(s, unmatched_backticks(static_cast<size_t>(s.range(0)))); }
void BM_Brackets_Strip(benchmark::State& s) { run_strip(s, unmatched_brackets(static_cast<size_t>(s.range(0)))); }
void BM_Brackets_Copy(benchmark::State& s) { run_copy(s, unmatched_brackets(static_cast<size_t>(s.range(0)))); }

BENCHMARK(BM_Markdown_Copy)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Markdown_Strip)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Backticks_Copy)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backticks_Strip)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Brackets_Copy)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Brackets_Strip)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
