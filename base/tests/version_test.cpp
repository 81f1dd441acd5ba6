/*
 * Splits the runner's version text at its dots and checks that each part is a plain decimal
 * number.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"

// Clients and the hub compare versions part by part: three decimal numbers,
// no leading zeros, nothing after.
TEST(Version, RunnerVersionIsThreeDottedNumbers) {
  std::string_view v = base::runner_version();
  EXPECT_EQ(v, std::string_view(base::kRunnerVersion));
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = v.find('.', start);
    // The last part is pushed before the loop ends, so "1.2." gives three parts, the last one
    // empty and caught below.
    parts.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  ASSERT_EQ(parts.size(), 3u) << v;
  for (auto p : parts) {
    unsigned n = 0;
    // Parsing stops at the first non-digit, so "3x" leaves end short of the part's end.
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    EXPECT_TRUE(ec == std::errc() && end == p.data() + p.size() && !p.empty()) << "part `" << p << "` of " << v;
    EXPECT_FALSE(p.size() > 1 && p[0] == '0') << "leading zero in " << v;
  }
  EXPECT_GE(base::kProtocolVersion, 1);
}
