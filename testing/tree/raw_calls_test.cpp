// The two doors: product code outside base/ reaches files only through
// base/files/env.h and time only through base/clock.h.
#include "testing/tree/raw_calls.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/support/support.h"

namespace corvane_testing::tree {
namespace {

namespace fs = std::filesystem;

std::string kind_name(RawKind k) { return k == RawKind::file ? "file" : "clock"; }

TEST(RawCalls, CallsOfATextAreFoundAndOthersPass) {
  struct Case {
    const char* text;
    std::vector<std::string> want;  // "kind call"
  } cases[] = {
      {"fs::rename(a, b, ec);", {"file std::filesystem::rename"}},
      {"std::filesystem::create_directories(d);", {"file std::filesystem::create_directories"}},
      {"for (auto& e : std::filesystem::directory_iterator(d)) {}", {"file std::filesystem::directory_iterator"}},
      {"std::ifstream in(p); std::ofstream out(q);", {"file std::ifstream", "file std::ofstream"}},
      {"FILE* f = std::fopen(p, \"r\"); FILE* g = fopen(p, \"r\");", {"file fopen", "file fopen"}},
      {"int fd = ::open(p, O_RDONLY); ::unlink(p); ::stat(p, &st);", {"file ::open", "file ::unlink", "file ::stat"}},
      {"auto t = std::chrono::steady_clock::now();", {"clock steady_clock::now"}},
      {"auto w = system_clock::now();", {"clock system_clock::now"}},
      {"boost::asio::steady_timer t(ex);", {"clock steady_timer"}},
      {"std::this_thread::sleep_for(1ms); ::usleep(10); time_t t = ::time(nullptr); time(nullptr);",
       {"clock this_thread::sleep_for", "clock usleep", "clock time", "clock time"}},
      // What goes through the doors, members of other objects, names in comments
      // and strings, and declarations of the same words pass.
      {"base::files::rename_file(a, b); clock_->now(); clock.sleep_for(d); s.open(x); it->file_size(ec);", {}},
      {"Store::open(p); struct stat st {}; fs::path p; std::filesystem::file_type t; int time = 0;", {}},
      {"// fs::rename(a, b)\nconst char* s = \"std::ifstream\"; /* steady_clock::now() */", {}},
      {"#include <fstream>\nauto x = 1;", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : raw_calls_in(c.text)) got.push_back(kind_name(r.kind) + " " + r.call);
    EXPECT_EQ(got, c.want) << c.text;
  }
  auto lines = raw_calls_in("int a;\n\nfs::remove(p);\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].line, 3);
}

TEST(RawCalls, ExceptionsCoverTheirFolderOnlyAndAStaleOneIsNamed) {
  TempDir t;
  t.write("runner/hub/server.cpp", "auto t = std::chrono::steady_clock::now();");
  t.write("runner/hubx/a.cpp", "fs::remove(p);");
  t.write("runner/hub/tests/t.cpp", "fs::remove(p);");   // tests are not checked
  t.write("base/files/env.cpp", "::rename(a, b);");     // base/ is the door itself
  t.write("platform/p.cpp", "fs::exists(p);");
  t.write("platform/q.cpp", "fs::exists(p); ::open(p, 0);");
  const std::vector<RawException> exceptions = {
      {"runner/hub/", RawKind::file, nullptr, "covers no file call of runner/hubx/"},
      {"runner/hub", RawKind::clock, nullptr, "the server's clock"},
      {"platform/p.cpp", RawKind::file, nullptr, "a file"},
      {"platform/q.cpp", RawKind::file, "::open", "one call of a file"},
      {"desktop-core/", RawKind::file, nullptr, "nothing left there"},
  };
  auto report = check_raw_calls(raw_calls(t.path()), exceptions);
  std::vector<std::string> refused;
  for (const auto& c : report.refused) refused.push_back(c.file + " " + c.call);
  EXPECT_EQ(refused, (std::vector<std::string>{"platform/q.cpp std::filesystem::exists", "runner/hubx/a.cpp std::filesystem::remove"}));
  std::vector<std::string> stale;
  for (const auto* e : report.stale) stale.push_back(e->path);
  EXPECT_EQ(stale, (std::vector<std::string>{"runner/hub/", "desktop-core/"}));
}

// The few raw calls that stay, each with its reason. An entry that covers
// nothing fails the test, so the list says only what is true.
const std::vector<RawException>& exceptions() {
  static const std::vector<RawException> e = {
#include "testing/tree/raw_call_exceptions.inc"
  };
  return e;
}

TEST(RawCalls, ProductCodeGoesThroughTheFileAndClockDoors) {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  ASSERT_TRUE(src) << "CORVANE_SOURCE_DIR is set by ctest";
  ASSERT_TRUE(fs::exists(fs::path(src) / "base/files/env.h"));
  const auto calls = raw_calls(src);
  // A guard so the rule cannot pass on a tree where the scan finds nothing.
  ASSERT_FALSE(calls.empty());
  auto report = check_raw_calls(calls, exceptions());
  std::string refused, stale;
  for (const auto& c : report.refused)
    refused += "  " + c.file + ":" + std::to_string(c.line) + " " + c.call + " (" + kind_name(c.kind) + ")\n";
  for (const auto* x : report.stale) stale += "  " + std::string(x->path) + " (" + kind_name(x->kind) + ")\n";
  EXPECT_EQ(refused, "") << "raw calls outside base/files/env.h and base/clock.h:\n" << refused;
  EXPECT_EQ(stale, "") << "exceptions that cover no raw call any more (remove them):\n" << stale;
}

}  // namespace
}  // namespace corvane_testing::tree
