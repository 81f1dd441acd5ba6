/*
 * Checks which SVG markup is accepted as an agent's icon and which icon an agent ends up with.
 * Markup is judged by its elements, attributes and references, and by its size after trimming. A
 * custom icon that passes is used, and one that is refused gives way to the built-in icon of that
 * id, if there is one.
 */
#include "runner/agents/icons.h"

#include <gtest/gtest.h>

#include <string>

#include "runner/agents/registry.h"

namespace runner::agents::icons {
namespace {

// The namespace address in `xmlns` is a name and not something to load, so it must pass although
// outside references are refused.
const std::string kPlain = "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"1\" height=\"1\"/></svg>";

TEST(Icons, EveryBuiltInAgentHasAnIconThatPassesItsOwnCheck) {
  auto all = builtin_agents();
  ASSERT_EQ(all.size(), 14u);
  for (const auto& def : all) {
    auto icon = builtin(def.id);
    // Stops the test here, because the next line dereferences the icon.
    ASSERT_TRUE(icon) << def.id;
    EXPECT_TRUE(acceptable(*icon)) << def.id;
  }
  EXPECT_FALSE(builtin("my-agent"));
}

TEST(Icons, CustomMarkupCheck) {
  struct Case {
    std::string markup;
    bool ok;
  };
  // Most rows change one thing in an otherwise plain icon. Attributes must be on a list, so `on`
  // and `one` are refused without being event handlers, whereas `someone` passes because it is
  // text. References are read after entities and spaces are resolved: `url(#g)` stays inside the
  // icon, `url( http:` does not.
  const Case cases[] = {
      {kPlain, true},
      {"<SVG viewBox=\"0 0 1 1\"></SVG>\n", true},
      {"<?xml version=\"1.0\"?>\n" + kPlain, true},
      {"<?xml version=\"1.0\"?><rect/>", false},
      {"<svg>", false},
      {"<svg><script>alert(1)</script></svg>", false},
      {"<svg><a href=\"javascript:alert(1)\">x</a></svg>", false},
      {"<svg><foreignObject><div/></foreignObject></svg>", false},
      {"<svg><use href=\"#a\"/></svg>", false},
      {"<svg><style>rect{fill:url(http://x/y)}</style></svg>", false},
      {"<svg><image href=\"https://x/y.png\"/></svg>", false},
      {"<svg><style>@import 'x.css';</style></svg>", false},
      {"<svg onload=\"alert(1)\"></svg>", false},
      {"<svg\nonClick =\"alert(1)\"></svg>", false},
      {"<svg one=\"1\"></svg>", false},
      {"<svg on=\"1\"></svg>", false},  // an attribute off the list
      // What the old substring checks let through.
      {"<svg><a href=\"java&#115;cript:alert(1)\">x</a></svg>", false},
      {"<svg><image href=\"//tracker.example/p.png\"/></svg>", false},
      {"<svg><rect style=\"fill:url( http://x/y)\"/></svg>", false},
      {"<svg><rect fill=\"url( http://x/y)\"/></svg>", false},
      {"<svg><set attributeName=\"onload\" to=\"alert(1)\"/></svg>", false},
      {"<svg><title><![CDATA[</title><img src=x onerror=alert(1)>]]></title></svg>", false},
      {"<!DOCTYPE svg [<!ENTITY e \"x\">]><svg>&e;</svg>", false},
      {"<svg><rect/></svg><script/>", false},
      // References into the icon and embedded images stay.
      {"<svg><defs><linearGradient id=\"g\"/></defs><rect fill=\"url(#g)\"/></svg>", true},
      {"<svg xmlns:xlink=\"http://www.w3.org/1999/xlink\"><image xlink:href=\"data:image/png;base64,AAAA\"/></svg>",
       true},
      {"<svg><text>someone</text></svg>", true},
      // Browsers take a slash or a closing quote as the end of the previous
      // attribute, so these run the handler as well.
      {"<svg/onload=alert(1)></svg>", false},
      {"<svg x=\"1\"onload=\"alert(1)\"></svg>", false},
      {"<svg x='1'onclick='alert(1)'></svg>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptable(c.markup), c.ok) << c.markup;
}

TEST(Icons, SizeLimitIncludesTheLimitItself) {
  // Builds an icon of exactly `n` bytes by filling the text between the tags. The tags take 5 + 6
  // = 11 bytes, so `n` = 20 gives nine letters; below 11 the unsigned subtraction would wrap
  // around.
  auto sized = [](size_t n) {
    std::string head = "<svg>", tail = "</svg>";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  EXPECT_TRUE(acceptable(sized(kMaxCustomIcon)));
  EXPECT_FALSE(acceptable(sized(kMaxCustomIcon + 1)));
  // Three bytes are added on each side, so the untrimmed text is six bytes over the limit.
  EXPECT_TRUE(acceptable("  \n" + sized(kMaxCustomIcon) + "\n  ")) << "measured after trimming";
}

TEST(Icons, ForAgentFallsBackToTheBuiltInIcon) {
  EXPECT_EQ(for_agent("claude", std::nullopt), std::string(*builtin("claude")));
  // Blank text counts as no icon given, not as a refused one.
  EXPECT_EQ(for_agent("claude", std::string("   ")), std::string(*builtin("claude")));
  EXPECT_EQ(for_agent("claude", "\n<SVG></SVG>\n"), "<SVG></SVG>");
  ::testing::internal::CaptureStderr();
  auto refused = for_agent("claude", "<svg/onload=alert(1)></svg>");
  // This id has no built-in icon to fall back to, so the result is empty.
  auto none = for_agent("my-agent", "<svg><script/></svg>");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused, std::string(*builtin("claude")));
  EXPECT_FALSE(none);
  // The expected text spells out the size as a literal, so a change to the limit or the wording
  // has to be followed here.
  EXPECT_NE(err.find("custom agent `claude`: icon ignored (it must be plain SVG markup under 32768 bytes"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("custom agent `my-agent`: icon ignored"), std::string::npos) << err;
  EXPECT_FALSE(for_agent("my-agent", std::nullopt));
}

}  // namespace
}  // namespace runner::agents::icons
