// A namespace is its folder: the rule over the whole tree, and the reader it rests on.
#include "testing/tree/namespaces.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/support/support.h"

namespace corvane_testing::tree {
namespace {

namespace fs = std::filesystem;

TEST(Namespaces, DeclaringNamespacesOfTexts) {
  using S = std::set<std::string>;
  struct Case {
    const char* text;
    S want;
  } cases[] = {
      {"namespace a::b {\nint x;\n}", S{"a::b"}},
      {"namespace a {\nnamespace b { int x; }\n}", S{"a::b"}},
      {"namespace a {\nint y;\nnamespace b { int x; }\n}", S{"a", "a::b"}},
      // Forward declarations are references.
      {"namespace a::c {\nclass C;\nstruct D;\nenum class E : int;\n}\nnamespace a::b { int x; }", S{"a::b"}},
      // An unnamed namespace's contents are the enclosing namespace's.
      {"namespace a {\nnamespace {\nint x;\n}\n}", S{"a"}},
      // Comments, strings, raw strings and digit separators hide nothing and add nothing.
      {"// namespace z { int q; }\nnamespace a { const char* s = \"namespace y { }\"; }", S{"a"}},
      {"namespace a { auto r = R\"x(namespace y { } \" })x\"; int n = 1'000; }\nnamespace b { int x; }",
       S{"a", "b"}},
      {"namespace a { /* } */ int x; }", S{"a"}},
      // A plain block inside is the namespace's content.
      {"namespace a { void f() { if (1) { } } }", S{"a"}},
      {"namespace a { namespace fs = std::filesystem; }", S{"a"}},
      {"#define X namespace q {\nnamespace a { int x; }", S{"a"}},
      {"namespace std { template <> struct hash<int>; }", S{"std"}},
  };
  for (const auto& c : cases) EXPECT_EQ(declaring_namespaces(c.text), c.want) << c.text;
}

TEST(Namespaces, FolderNamespaces) {
  struct Case {
    const char* folder;
    const char* ns;
  } cases[] = {
      {"desktop-core/messages", "desktop_core::messages"},
      {"desktop-core/kernel", "desktop_core"},
      {"desktop-core/kernel/model", "desktop_core"},
      {"desktop-core/kernel/ports", "desktop_core::ports"},
      {"runner/hub_link", "runner::hub_link"},
      {"base/json", "base::json"},
      {"platform/services", "platform::services"},
      {"product", "product"},
      {"corvane_host", "corvane_host"},
      {"bridge", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_namespace(c.folder), c.ns) << c.folder;
}

// A small tree with each kind of mismatch, and the forms that pass.
TEST(Namespaces, MismatchesInATreeAreNamed) {
  TempDir t;
  const auto r = t.path();
  t.write("desktop-core/sync/a.h", "namespace desktop_core::sync { int a; }");
  t.write("desktop-core/messages/b.h", "namespace desktop_core::messages { int b; }");
  // Another room's namespace, the root's, and an unknown one.
  t.write("desktop-core/messages/reads.h", "namespace desktop_core::sync { int c; }");
  t.write("desktop-core/outbox/deliver.h", "namespace desktop_core { int d; }");
  t.write("desktop-core/speech/s.h", "namespace desktop_core::voice { int s; }");
  // A forward declaration, a sub-namespace, another library's and a test pass.
  t.write("desktop-core/messages/c.h",
        "namespace desktop_core::sync { class A; }\nnamespace desktop_core::messages::detail { int e; }\n"
        "namespace nlohmann { int f; }");
  t.write("desktop-core/messages/tests/t.cpp", "namespace desktop_core::sync { int g; }");
  t.write("desktop-core/kernel/k.h", "namespace desktop_core::scope { int k; }");
  auto got = namespace_mismatches(r);
  std::set<std::string> text;
  for (const auto& m : got) text.insert(m.file + " " + m.name + " " + m.belongs);
  EXPECT_EQ(text, (std::set<std::string>{
                      "desktop-core/messages/reads.h desktop_core::sync desktop-core/sync",
                      "desktop-core/outbox/deliver.h desktop_core desktop-core/kernel",
                      "desktop-core/speech/s.h desktop_core::voice desktop-core/kernel",
                  }));
}

TEST(Namespaces, EveryProductNamespaceIsItsFolder) {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  ASSERT_TRUE(src) << "CORVANE_SOURCE_DIR is set by ctest";
  // A guard so the check cannot pass on an empty or moved tree.
  ASSERT_TRUE(fs::exists(fs::path(src) / "desktop-core/kernel/scope.h"));
  std::string text;
  for (const auto& m : namespace_mismatches(src))
    text += "  " + m.file + " declares in " + m.name + (m.belongs.empty() ? "" : ", which is " + m.belongs + "/'s") + "\n";
  EXPECT_EQ(text, "") << "namespaces that are not their folder's:\n" << text;
}

}  // namespace
}  // namespace corvane_testing::tree
