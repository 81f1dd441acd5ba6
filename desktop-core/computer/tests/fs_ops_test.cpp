// Computer calls on a temporary home: the path rule, listings, searches and
// what reaches the machine dispatch.
#include "desktop-core/computer/fs_ops.h"

#include <fstream>

#include <gtest/gtest.h>

#include "runner/daemon/tests/support.h"

namespace desktop_core::computer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Home {
  Home() {
    for (auto d : {".ssh", ".aws", ".docker", ".local/share/keyrings", "proj/src", "proj/node_modules/x",
                   ".sshkeys", "elsewhere", "vault"})
      fs::create_directories(home / d);
    put(".ssh/id_rsa", "KEY");
    put(".aws/credentials", "AWS");
    put("proj/README.md", "hello\nRead me\r\n");
    put("proj/src/main.rs", "fn main() {}\n");
    put("proj/src/a.md", "x");
    put("proj/src/ab.md", "x");
    put("proj/node_modules/x/skip.md", "hello");
    fs::create_symlink(home / ".aws", home / "elsewhere" / "aws-link");
    fs::create_symlink(home / "proj" / "src", home / "proj" / "src-link");
  }
  void put(const std::string& rel, const std::string& text) const {
    std::ofstream(home / rel, std::ios::binary) << text;
  }
  PathRules rules() const { return PathRules{home, {home / "vault"}}; }
  corvane_testing::TempDir dir{"fs-ops-test"};
  fs::path home = fs::canonical(dir.path());
  // The host's list of protected places is this user's: the home is this one.
  corvane_testing::ScopedEnv home_env{"HOME", home.string()};
  corvane_testing::ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};
  corvane_testing::ScopedEnv data_env{"XDG_DATA_HOME", std::nullopt};
};


struct Seen {
  std::mutex m;
  std::vector<std::pair<std::string, json>> calls;
};

CallContext context_for(const Home& h, std::shared_ptr<Seen> seen = nullptr, bool screen = false,
                        std::filesystem::path host_home = {}) {
  CallContext ctx;
  ctx.rules = h.rules();
  ctx.screen_enabled = screen;
  ctx.host_home = host_home;
  if (seen) {
    ctx.dispatch = [seen](std::string method, json params) -> boost::asio::awaitable<base::Result<json>> {
      std::lock_guard l(seen->m);
      seen->calls.emplace_back(method, params);
      co_return json{{"ok", true}};
    };
  }
  return ctx;
}

ToolResult run_with(std::string tool, json args, CallContext ctx) {
  runner::testing::Runtime rt;
  return rt.run(run_tool(std::move(tool), std::move(args), std::move(ctx)), std::chrono::seconds(20));
}

ToolResult run_tool_sync(json args, const Home& h, std::string tool = "list_dir") {
  return run_with(std::move(tool), std::move(args), context_for(h));
}

TEST(ResolvePath, RefusalsAndForms) {
  Home h;
  struct Case {
    std::string in;
    std::optional<std::string> want;  // relative to the home
    std::optional<ToolError> error;
  };
  const ToolError denied{"path_denied", "access to this protected system/credential path is denied"};
  const Case cases[] = {
      {"~", "", {}},
      {" ~/proj ", "proj", {}},
      {"~/proj/new/deeper/f.txt", "proj/new/deeper/f.txt", {}},
      {"~/proj/src-link/main.rs", "proj/src/main.rs", {}},
      {"~/.sshkeys", ".sshkeys", {}},
      {"", {}, ToolError{"invalid_request", "invalid path"}},
      {"   ", {}, ToolError{"invalid_request", "invalid path"}},
      {std::string("/tmp/a\0b", 8), {}, ToolError{"invalid_request", "invalid path"}},
      {"~bob/x", {}, ToolError{"invalid_request", "path must be absolute or start with ~/"}},
      {"proj/x", {}, ToolError{"invalid_request", "path must be absolute or start with ~/"}},
      {"~/proj/../.ssh", {}, ToolError{"invalid_request", "paths containing '..' are not allowed"}},
      {"~/.ssh", {}, denied},
      {"~/.ssh/id_rsa", {}, denied},
      {"~/.ssh/not-yet/there", {}, denied},
      {"~/.docker/config.json", {}, denied},
      {"~/.npmrc", {}, denied},
      {"~/.git-credentials", {}, denied},
      {"~/.local/share/keyrings/login.keyring", {}, denied},
      {"~/.bash_history", {}, denied},
      {"~/.claude/.credentials.json", {}, denied},
      {"/proc/self/environ", {}, denied},
      {"~/elsewhere/aws-link/credentials", {}, denied},
      {"~/vault", {}, denied},
  };
  for (const auto& c : cases) {
    auto r = resolve_path(c.in, h.rules());
    if (c.error) {
      EXPECT_EQ(r.error, c.error) << c.in;
      EXPECT_FALSE(r.path) << c.in;
    } else {
      ASSERT_TRUE(r.path) << c.in << ": " << (r.error ? r.error->message : "");
      EXPECT_EQ(*r.path, c.want->empty() ? h.home : h.home / *c.want) << c.in;
    }
  }
  EXPECT_EQ(resolve_path("/x", std::nullopt).error,
            (ToolError{"invalid_request", "cannot determine home directory"}));
}

TEST(RecheckAtOpen, ALinkSwappedInAfterTheCheckIsRefused) {
  Home h;
  auto r = resolve_path("~/proj/src/main.rs", h.rules());
  ASSERT_TRUE(r.path);
  EXPECT_FALSE(recheck_at_open(*r.path, h.rules()));
  // Between the check and the use the folder becomes a link to the keys.
  fs::rename(h.home / "proj" / "src", h.home / "proj" / "src-old");
  fs::create_symlink(h.home / ".ssh", h.home / "proj" / "src");
  h.put(".ssh/main.rs", "SECRET");
  auto again = recheck_at_open(*r.path, h.rules());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, "path_denied");
  // The file itself swapped for a link is refused the same way.
  auto f = resolve_path("~/proj/README.md", h.rules());
  fs::remove(h.home / "proj" / "README.md");
  fs::create_symlink(h.home / ".ssh" / "id_rsa", h.home / "proj" / "README.md");
  EXPECT_EQ(recheck_at_open(*f.path, h.rules())->code, "path_denied");
}

std::vector<std::string> paths_of(const json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["path"]);
  return out;
}

TEST(ListDir, DepthLimitsAndEntries) {
  Home h;
  struct Case {
    const char* name;
    json args;
    std::vector<std::string> want;
    bool truncated;
  };
  const Case cases[] = {
      {"default depth", json{{"path", "~/proj"}}, {"README.md", "node_modules", "src", "src-link"}, false},
      {"depth 0 is 1", json{{"path", "~/proj"}, {"depth", 0}}, {"README.md", "node_modules", "src", "src-link"}, false},
      {"depth 2",
       json{{"path", "~/proj"}, {"depth", 2}},
       {"README.md", "node_modules", "node_modules/x", "src", "src/a.md", "src/ab.md", "src/main.rs", "src-link"},
       false},
      {"limit 0 is 1", json{{"path", "~/proj"}, {"limit", 0}}, {"README.md"}, true},
      {"exactly the limit", json{{"path", "~/proj"}, {"limit", 4}}, {"README.md", "node_modules", "src", "src-link"},
       false},
      {"home omits protected", json{{"path", "~"}},
       {".docker", ".local", ".sshkeys", "elsewhere", "proj"}, false},
      {"keyrings omitted", json{{"path", "~/.local"}, {"depth", 3}}, {"share"}, false},
  };
  for (const auto& c : cases) {
    auto r = run_tool_sync(c.args, h);
    ASSERT_TRUE(r.value) << c.name << ": " << (r.error ? r.error->message : "");
    EXPECT_EQ(paths_of((*r.value)["entries"]), c.want) << c.name;
    EXPECT_EQ((*r.value)["truncated"], c.truncated) << c.name;
  }
  auto r = run_tool_sync(json{{"path", "~/proj"}}, h);
  const auto& link = (*r.value)["entries"][3];
  EXPECT_EQ(link, (json{{"name", "src-link"}, {"path", "src-link"}, {"size", nullptr}, {"type", "symlink"}}));
  EXPECT_EQ((*r.value)["entries"][0]["size"], 15);
  auto missing = run_tool_sync(json{{"path", "~/nope"}}, h);
  EXPECT_EQ(missing.error->message, "directory does not exist: " + (h.home / "nope").string());
  auto file = run_tool_sync(json{{"path", "~/proj/README.md"}}, h);
  EXPECT_EQ(file.error->message, "not a directory: " + (h.home / "proj/README.md").string());
}

TEST(SearchFiles, PatternsQueriesAndBounds) {
  Home h;
  h.put("proj/big.txt", std::string(2u << 20, 'a'));
  h.put("proj/bigger.txt", std::string((2u << 20) + 1, 'a'));
  h.put("proj/nul.txt", std::string("aa\0hello", 8));
  h.put("proj/latin1.txt", "hello \xe9");
  struct Case {
    const char* name;
    json args;
    std::vector<std::string> want;  // path relative to ~/proj, then ":line" for content matches
    bool truncated;
  };
  const Case cases[] = {
      {"star suffix in capitals", json{{"pattern", "*.RS"}}, {"src/main.rs"}, false},
      {"question mark", json{{"pattern", "?.md"}}, {"src/a.md"}, false},
      {"plain substring", json{{"pattern", "read"}}, {"README.md"}, false},
      {"blank query is by name", json{{"pattern", "main"}, {"query", "  "}}, {"src/main.rs"}, false},
      {"content, CRLF kept out", json{{"query", "READ ME"}}, {"README.md:2"}, false},
      {"binary, foreign and large files", json{{"query", "hello"}}, {"README.md:1"}, false},
      {"exactly 2 MiB is searched", json{{"pattern", "big.txt"}, {"query", "aaa"}}, {"big.txt:1"}, false},
      {"last match fills the limit", json{{"query", "hello"}, {"limit", 1}}, {"README.md:1"}, true},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["path"] = "~/proj";
    auto r = run_tool_sync(args, h, "search_files");
    ASSERT_TRUE(r.value) << c.name << ": " << (r.error ? r.error->message : "");
    std::vector<std::string> got;
    for (const auto& m : (*r.value)["matches"]) {
      std::string p = fs::path(m["path"].get<std::string>()).lexically_relative(h.home / "proj").string();
      if (m.contains("line")) p += ":" + std::to_string(m["line"].get<int>());
      got.push_back(p);
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ((*r.value)["truncated"], c.truncated) << c.name;
  }
  auto home = run_tool_sync(json{{"path", "~"}, {"query", "key"}}, h, "search_files");
  EXPECT_TRUE((*home.value)["matches"].empty()) << "protected folders are never read";
}

TEST(RunTool, WhatReachesTheDispatch) {
  Home h;
  struct Case {
    const char* name;
    std::string tool;
    json args;
    std::optional<ToolError> error;
    json sent;  // params of the one dispatch call, when there is one
  };
  const std::string proj = (h.home / "proj").string();
  const Case cases[] = {
      {"read resolves its path", "read", json{{"path", "~/proj/README.md"}, {"_screen", {{"a", 1}}}}, {},
       json{{"name", "read"}, {"arguments", {{"path", proj + "/README.md"}}}}},
      {"read of the keys", "read", json{{"path", "~/.ssh/id_rsa"}},
       ToolError{"path_denied", "access to this protected system/credential path is denied"}, nullptr},
      {"read without an object", "read", json::array({"~/proj/README.md"}),
       ToolError{"invalid_request", "invalid path"}, nullptr},
      {"write with a download", "write",
       json{{"path", "~/proj/new/out.bin"}, {"_file_download", {{"url", "https://x/y"}}}}, {},
       json{{"name", "write"},
            {"arguments", {{"path", proj + "/new/out.bin"}}},
            {"file_download", {{"url", "https://x/y"}}}}},
      {"download into the keys", "write", json{{"path", "~/.ssh/authorized_keys"}, {"_file_download", {{"url", "https://x"}}}},
       ToolError{"path_denied", "access to this protected system/credential path is denied"}, nullptr},
      {"exec without cwd", "exec", json{{"command", "ls"}, {"_screen", 1}}, {},
       json{{"name", "exec"}, {"arguments", {{"command", "ls"}}}}},
      {"exec in a folder", "exec", json{{"command", "ls"}, {"cwd", "~/proj"}}, {},
       json{{"name", "exec"}, {"arguments", {{"command", "ls"}, {"cwd", proj}}}}},
      {"exec cwd not a text", "exec", json{{"command", "ls"}, {"cwd", json::array({"~/.ssh"})}},
       ToolError{"invalid_request", "invalid path"}, nullptr},
      {"exec in the keys", "exec", json{{"command", "cat id_rsa"}, {"cwd", "~/.ssh"}},
       ToolError{"path_denied", "access to this protected system/credential path is denied"}, nullptr},
      {"stat", "stat_path", json{{"path", "~/proj"}, {"extra", 1}}, {}, json{{"path", proj}}},
      {"unknown tool", "rm", json::object(), ToolError{"invalid_request", "unsupported tool `rm`"}, nullptr},
      {"screen while off", "computer_screenshot", json::object(),
       ToolError{"path_denied", "screen control is disabled in My Computer settings"}, nullptr},
  };
  for (const auto& c : cases) {
    auto seen = std::make_shared<Seen>();
    auto r = run_with(c.tool, c.args, context_for(h, seen));
    EXPECT_EQ(r.error, c.error) << c.name;
    if (c.sent.is_null()) {
      EXPECT_TRUE(seen->calls.empty()) << c.name;
    } else {
      ASSERT_EQ(seen->calls.size(), 1u) << c.name;
      EXPECT_EQ(seen->calls[0].first, c.tool == "stat_path" ? "fs.stat" : "tools.call") << c.name;
      EXPECT_EQ(seen->calls[0].second, c.sent) << c.name;
    }
  }
}

TEST(RunTool, ScreenToolsNeedAUsableDaemonEndpoint) {
  Home h;
  struct Case {
    const char* name;
    std::optional<std::string> daemon_json;
    std::string want;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "Corvane Host is not running; open My Computer settings and enable screen control"},
      {"not JSON", "{", "could not read Corvane Host endpoint"},
      {"port 0", R"({"port":0,"token":"t"})", "Corvane Host is not running"},
      {"port past 16 bits", R"({"port":65537,"token":"t"})", "Corvane Host is not running"},
      {"no token", R"({"port":4000})", "Corvane Host is not running"},
  };
  for (const auto& c : cases) {
    corvane_testing::TempDir host;
    if (c.daemon_json) std::ofstream(host.path() / "daemon.json") << *c.daemon_json;
    auto r = run_with("computer_screenshot", json::object(), context_for(h, nullptr, true, host.path()));
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(*r.error, (ToolError{"failed", c.want})) << c.name;
  }
}

}  // namespace
}  // namespace desktop_core::computer
