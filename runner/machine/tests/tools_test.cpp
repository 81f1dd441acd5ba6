// Tool calls through the daemon's dispatcher (`handle_request`) and the real
// machine port with its tools hook: the gates per link, calls held for the
// person and what `tools.approve` does with them, the built-in tools' own
// checks, and downloads by hubs and local callers.
#include <filesystem>
#include <fstream>
#include <future>

#include <cerrno>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/daemon/tests/standins.h"
#include "base/clock.h"
#include "runner/config/config.h"
#include "runner/daemon/daemon.h"
#include "runner/daemon/sessions_port.h"
#include "runner/daemon/tests/support.h"
#include "runner/machine/catalog.h"
#include "runner/machine/port.h"
#include "runner/machine/provider.h"
#include "runner/machine/tests/http_peer.h"
#include "runner/machine/tool_call.h"
#include "base/files/tests/fault_env.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using runner::config::Origin;
using runner::machine::testing::HttpPeer;
using runner::machine::testing::PeerReply;
using runner::machine::testing::PeerRequest;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs a daemon inside the test process, with the real machine port and tools hook but an empty
// sessions port. A request goes from tool() to call(), which drives handle_request to its end on
// the runtime for a given Origin. The config has one link per access level, and hub(level) builds
// that link's URL, so choosing the origin chooses the level. Tests can swap the links or the
// clock, and judge by the answer and by the files under `work_`.
class Tools : public ::testing::Test {
 protected:
  explicit Tools(std::shared_ptr<base::Clock> clock = base::Clock::system()) : clock_(clock) {
    fs::create_directories(home_);
    fs::create_directories(work_);
    // Set before the daemon and the machine are made, so that what they look up under the home
    // lands in the temporary folder.
    env_.set("TAVIK_HOME", home_.string());
    d_ = std::make_shared<runner::daemon::Daemon>(rt_.io().get_executor(), clock_);
    d_->manager = runner::daemon::make_empty_sessions();
    d_->machine = runner::machine::make_machine(rt_.io().get_executor(), clock_, runner::machine::tools::make_tools());
    set_links({"full", "edit", "ask", "read_only", "Full"});
  }
  ~Tools() override {
    // Executions are stopped while the runtime still exists. The daemon comes in as a parameter,
    // not a capture: parameters live in the coroutine's own frame, captures in the lambda object.
    rt_.run([](std::shared_ptr<runner::daemon::Daemon> d) -> boost::asio::awaitable<bool> {
      co_await d->machine->shutdown_executions();
      co_return true;
    }(d_));
  }
  // Replaces the whole config. `ask_as` changes the access of the third link but not its URL, so
  // hub("ask") still names that link. When it is given, `levels` needs at least three entries,
  // with "ask" as the third.
  void set_links(std::initializer_list<const char*> levels, const char* ask_as = nullptr) {
    runner::config::Config cfg;
    for (const char* level : levels) {
      auto link = runner::config::HubLink::make(std::string("https://hub.test/") + level);
      link.access = level;
      cfg.hubs.push_back(link);
    }
    if (ask_as) cfg.hubs[2].access = ask_as;
    d_->set_cfg(cfg);
  }
  static Origin hub(const std::string& level) { return Origin::hub("https://hub.test/" + level, true); }

  base::Result<json> call(const Origin& o, const std::string& method, json params) {
    runner::daemon::AfterReply after;
    return rt_.run(runner::daemon::handle_request(d_, method, std::move(params), o, after));
  }
  // `extra` is merged at the top level of the params, so {"approvals": true} lands beside `name`
  // and `arguments`, not among the tool's arguments. A key present in both is taken from `extra`.
  base::Result<json> tool(const Origin& o, const std::string& name, json args, json extra = json::object()) {
    json p = {{"name", name}, {"arguments", std::move(args)}};
    p.update(extra);
    return call(o, "tools.call", std::move(p));
  }
  // A success fails the test here and yields an empty string, so error() is not called on a result
  // that has none.
  std::string err(base::Result<json> r) {
    EXPECT_FALSE(r.ok()) << (r.ok() ? r->dump() : "");
    return r.ok() ? std::string() : r.error().chain();
  }

  // The order counts: `dir_` precedes the paths built from it, and `d_` comes last, so it is
  // released before the runtime it was built on.
  std::shared_ptr<base::Clock> clock_;
  corvane_testing::TempDir dir_{"machine-tools"};
  fs::path home_ = dir_.path() / "home", work_ = dir_.path() / "work";
  corvane_testing::EnvScope env_;
  runner::testing::Runtime rt_;
  std::shared_ptr<runner::daemon::Daemon> d_;
};

// A base and not a member of HeldTools: bases are built in the order listed, so the clock exists
// when it is passed to the constructor of Tools. A member would be built only after that.
struct OwnClock {
  std::shared_ptr<base::VirtualClock> vclock_ = std::make_shared<base::VirtualClock>();
};

// Held calls on a clock the test moves.
class HeldTools : protected OwnClock, public Tools {
 protected:
  HeldTools() : Tools(vclock_) {}
};

// Without `approvals` an `ask` link gets a refusal where it would otherwise get a held call.
// `session` is the scope in which "allow_session" holds.
const json kApprovals = {{"approvals", true}, {"session", "s1"}};

// The file's content shows which calls ran: "hi" after the approval, still "hi" after the denial,
// then "ho" and "hu" from the two edits.
TEST_F(HeldTools, AskLinkHoldsThenApprovedDeniedOrExpired) {
  Origin ask = hub("ask");
  fs::path target = work_ / "held.txt";
  json args = {{"path", target.string()}, {"content", "hi"}};

  // Held: nothing written; the person sees what would happen.
  auto held = tool(ask, "write", args, kApprovals);
  ASSERT_TRUE(held.ok()) << held.error().chain();
  EXPECT_EQ((*held)["status"], "approval_required");
  EXPECT_EQ((*held)["tool"], "write");
  EXPECT_EQ((*held)["title"], "Write " + target.string() + " (2 bytes)");
  EXPECT_FALSE(fs::exists(target));
  std::string id = (*held)["approval_id"];
  // Another link cannot decide it.
  EXPECT_EQ(err(call(hub("edit"), "tools.approve", {{"approval_id", id}, {"decision", "allow"}})),
            "no pending approval `" + id + "` (it may have expired)");

  // Approved: it runs, once.
  auto ran = call(ask, "tools.approve", {{"approval_id", id}, {"decision", "allow"}});
  // The approval carries only the id and the decision; path and content come from the held call.
  // Running uses the id up, so a second approval finds nothing.
  ASSERT_TRUE(ran.ok()) << ran.error().chain();
  EXPECT_EQ(corvane_testing::read_file(target), "hi");
  EXPECT_THAT(err(call(ask, "tools.approve", {{"approval_id", id}, {"decision", "allow"}})),
              HasSubstr("no pending approval"));

  // Denied: the title in the refusal, the file untouched.
  auto again = tool(ask, "write", json{{"path", target.string()}, {"content", "changed"}}, kApprovals);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(err(call(ask, "tools.approve", {{"approval_id", (*again)["approval_id"]}, {"decision", "deny"}})),
            "the person denied this: Write " + target.string() + " (7 bytes)");
  EXPECT_EQ(corvane_testing::read_file(target), "hi");

  // Expired after ten minutes.
  auto late = tool(ask, "exec", json{{"argv", {"touch", (work_ / "late").string()}}}, kApprovals);
  ASSERT_TRUE(late.ok());
  EXPECT_EQ((*late)["title"], "Run: touch " + (work_ / "late").string());
  // One second past ten minutes, on a virtual clock, so nothing waits. An expired id gets its own
  // message, unlike one that was used up or belongs to another link.
  vclock_->advance(601s);
  std::string late_id = (*late)["approval_id"];
  EXPECT_EQ(err(call(ask, "tools.approve", {{"approval_id", late_id}, {"decision", "allow"}})),
            "approval `" + late_id + "` expired; call the tool again");
  EXPECT_FALSE(fs::exists(work_ / "late"));

  // "allow_session": later calls of the tool in that session run at once.
  auto first = tool(ask, "edit", json{{"path", target.string()}, {"old_text", "hi"}, {"new_text", "ho"}}, kApprovals);
  ASSERT_TRUE(first.ok());
  // This decision does two things: it runs the held edit, so the file reads "ho", and it lets the
  // next edit in this session through.
  ASSERT_TRUE(call(ask, "tools.approve", {{"approval_id", (*first)["approval_id"]}, {"decision", "allow_session"}}).ok());
  EXPECT_EQ(corvane_testing::read_file(target), "ho");
  auto second = tool(ask, "edit", json{{"path", target.string()}, {"old_text", "ho"}, {"new_text", "hu"}}, kApprovals);
  ASSERT_TRUE(second.ok()) << second.error().chain();
  EXPECT_FALSE(second->contains("status"));
  EXPECT_EQ(corvane_testing::read_file(target), "hu");
  // ...but not in another session.
  auto other = tool(ask, "edit", json{{"path", target.string()}, {"old_text", "hu"}, {"new_text", "ha"}},
                    json{{"approvals", true}, {"session", "s2"}});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)["status"], "approval_required");
}

// An approval does not carry the access of the moment the call was held: the link's level is
// checked again at the decision.
TEST_F(HeldTools, ApprovalRunsThroughTheGatesAgain) {
  Origin ask = hub("ask");
  auto held = tool(ask, "write", json{{"path", (work_ / "x").string()}, {"content", "x"}}, kApprovals);
  ASSERT_TRUE(held.ok());
  // The link lost its access before the person decided.
  set_links({"full", "edit", "ask", "read_only", "Full"}, "read_only");
  EXPECT_EQ(err(call(ask, "tools.approve", {{"approval_id", (*held)["approval_id"]}, {"decision", "allow"}})),
            "`write` needs a link with more access than `read_only` (tavik connect \u2026 --access)");
  EXPECT_FALSE(fs::exists(work_ / "x"));
  EXPECT_EQ(err(call(ask, "tools.approve", {{"approval_id", 7}, {"decision", "allow"}})), "approval_id is required");
  // "x" matches no held call, yet the answer is about the decision, so the params are checked
  // before the id is looked up.
  EXPECT_EQ(err(call(ask, "tools.approve", {{"approval_id", "x"}})), "decision is required");
}

TEST_F(Tools, WhatEachLinkMayCall) {
  fs::path f = work_ / "a.txt";
  std::ofstream(f) << "one\ntwo\n";
  struct Case {
    std::string level;
    bool approvals;
    std::string read, write, exec_ro, exec;  // "ok", "held" or the start of the refusal
  };
  // On `edit` and `ask`, approvals turn refusals into held calls and let a command that only reads
  // run at once: for `edit`, `cat` goes from refused to ok and `touch` from refused to held. They
  // do not help `read_only`. Levels are matched exactly, so "Full" fares like `read_only`.
  const Case cases[] = {
      {"full", false, "ok", "ok", "ok", "ok"},
      {"edit", false, "ok", "ok", "refused", "refused"},
      {"edit", true, "ok", "ok", "ok", "held"},
      {"ask", false, "ok", "refused", "refused", "refused"},
      {"ask", true, "ok", "held", "ok", "held"},
      {"read_only", true, "ok", "refused", "refused", "refused"},
      {"Full", true, "ok", "refused", "refused", "refused"},
  };
  // Folds an answer into the table's words. An error other than the access one comes back as its
  // full chain, so a mismatch prints the real cause. A result without `status` counts as "ok".
  auto outcome = [&](const base::Result<json>& r) -> std::string {
    if (!r.ok()) return r.error().message().find("needs a link with more access") != std::string::npos
                            ? "refused"
                            : r.error().chain();
    return r->value("status", "") == "approval_required" ? "held" : "ok";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level + (c.approvals ? " approvals" : ""));
    Origin o = hub(c.level);
    json extra = {{"approvals", c.approvals}};
    EXPECT_EQ(outcome(tool(o, "read", {{"path", f.string()}}, extra)), c.read);
    EXPECT_EQ(outcome(tool(o, "write", {{"path", (work_ / ("w-" + c.level)).string()}, {"content", "x"}}, extra)),
              c.write);
    EXPECT_EQ(outcome(tool(o, "exec", {{"command", "cat a.txt | head -1"}, {"cwd", work_.string()}}, extra)),
              c.exec_ro);
    EXPECT_EQ(outcome(tool(o, "exec", {{"argv", {"touch", "x"}}, {"cwd", work_.string()}}, extra)), c.exec);
  }
}

// The same link and flag let `cat a.txt | head -1` run at once in the test above. Here the home is
// reached by its full path, by a relative name from a `cwd` inside it, and by a pattern the shell
// would expand.
TEST_F(Tools, ReadOnlyShortcutNeverReadsTheRunnerHome) {
  std::ofstream(home_ / "token") << "secret";
  Origin ask = hub("ask");
  json extra = {{"approvals", true}};
  // Plainly read-only, but aimed at tavik's own files: the person is asked.
  for (json args : {json{{"command", "cat " + (home_ / "token").string()}},
                    json{{"command", "cat token"}, {"cwd", home_.string()}},
                    json{{"command", "cat " + home_.string() + "/tok*"}}}) {
    auto r = tool(ask, "exec", args, extra);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ((*r)["status"], "approval_required") << args.dump();
  }
  // A read through the file tool is refused outright.
  EXPECT_THAT(err(tool(ask, "read", {{"path", (home_ / "token").string()}})),
              HasSubstr("`read`: not shared with hubs"));
}

TEST_F(Tools, BuiltinToolsForALocalCaller) {
  Origin local = Origin::local();
  fs::path f = work_ / "t.txt";
  ASSERT_TRUE(tool(local, "write", {{"path", f.string()}, {"content", "a\nb\n"}}).ok());
  auto read = tool(local, "read", {{"path", f.string()}, {"encoding", "base64"}});
  ASSERT_TRUE(read.ok()) << read.error().chain();
  EXPECT_EQ((*read)["content"], "a\nb\n");  // always text
  // The offset of 100 lies beyond the three bytes of output, yet all of "out" comes back: a start
  // does not apply it.
  auto ran = tool(local, "exec", {{"argv", {"printf", "out"}}, {"stdout_offset", 100}});
  ASSERT_TRUE(ran.ok()) << ran.error().chain();
  EXPECT_TRUE(ran->contains("execution_id"));
  EXPECT_EQ((*ran)["stdout"], "out");

  struct Case {
    std::string name;
    json args;
    json extra;
    std::string error;
  };
  // The numbers sit just outside their ranges: 30001 and -1 for 0..30000, and 3 for 4..65536. A
  // fraction such as 1.5 is refused, not rounded. Tool names are case-sensitive. `computer_click`
  // with 5 is told about its arguments, so their shape is checked before whether computer use is
  // available.
  const Case cases[] = {
      {"exec", {{"action", "stop"}}, json::object(), "exec action must be start, read or cancel"},
      {"exec", {{"argv", {"true"}}, {"wait_ms", 30001}}, json::object(), "wait_ms must be 0..30000"},
      {"exec", {{"argv", {"true"}}, {"wait_ms", -1}}, json::object(), "wait_ms must be 0..30000"},
      {"exec", {{"argv", {"true"}}, {"wait_ms", 1.5}}, json::object(), "wait_ms must be 0..30000"},
      {"exec", {{"argv", {"true"}}, {"limit", 3}}, json::object(), "limit must be 4..65536"},
      {"Read", {{"path", f.string()}}, json::object(), "unknown built-in tool `Read`"},
      {"computer_wait", json::object(), json::object(), "unknown built-in tool `computer_wait`"},
      {"computer_click", {{"app", "x"}}, json::object(), "computer use is not available here: it needs the host daemon on an X11 desktop"},
      {"computer_click", 5, json::object(), "arguments must be an object"},
      {"write", "x", json::object(), "arguments must be an object"},
      {"read", {{"path", f.string()}}, {{"file_download", {{"url", "https://x/y"}}}},
       "file_download is only supported for the write tool"},
      {"write", {{"path", f.string()}, {"content", "x"}}, {{"file_download", {{"url", "https://x/y"}}}},
       "provide either content or file_download, not both"},
      {"write", json::object(), {{"file_download", {{"url", "https://x/y"}}}}, "write params: missing field `path`"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(tool(local, c.name, c.args, c.extra)), c.error) << c.args.dump();
  EXPECT_THAT(err(call(local, "tools.call", {{"arguments", json::object()}})),
              HasSubstr("tools.call params: missing field `name`"));

  auto list = call(local, "tools.list", json::object());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[3]["name"], "exec");
  EXPECT_EQ(d_->machine->tool_names(), (std::vector<std::string>{"read", "write", "edit", "exec"}));
  EXPECT_EQ(err(call(local, "computer.stop", json::object())), "computer use is not available here: it needs the host daemon on an X11 desktop");
}

// A write into folders it has to make fails where a folder cannot be made,
// with the system's reason, and writes nothing; with room again it lands.
TEST_F(Tools, AWriteWhoseFolderCannotBeMadeWritesNothing) {
  Origin local = Origin::local();
  const fs::path f = work_ / "new" / "deeper" / "t.txt";
  {
    base::files::testing::ScopedFaultEnv faults;
    // Only the folder matching "/deeper" fails, so its parent `new` can still be made and the
    // failure comes partway down. The fault ends with this block, and the same write then
    // succeeds.
    faults.fail(base::files::testing::Op::mkdir, EDQUOT, "/deeper");
    std::string e = err(tool(local, "write", {{"path", f.string()}, {"content", "x"}}));
    EXPECT_THAT(e, HasSubstr("create " + (work_ / "new" / "deeper").string()));
    EXPECT_THAT(e, HasSubstr(std::strerror(EDQUOT)));
    EXPECT_EQ(faults.injected(), 1u);
  }
  EXPECT_FALSE(fs::exists(work_ / "new" / "deeper"));
  ASSERT_TRUE(tool(local, "write", {{"path", f.string()}, {"content", "x"}}).ok());
  EXPECT_EQ(corvane_testing::read_file(f), "x");
}

// Edits of one file at once run one after the other: none is lost.
TEST_F(Tools, ConcurrentEditsOfOneFileAllLand) {
  constexpr int kEdits = 24;
  fs::path f = work_ / "shared.txt";
  {
    // The inner block closes the stream, which writes out all 24 lines before the edits begin.
    std::ofstream out(f);
    for (int i = 0; i < kEdits; ++i) out << "line " << i << " old\n";
  }
  std::vector<std::future<base::Result<json>>> done;
  for (int i = 0; i < kEdits; ++i) {
    done.push_back(std::async(std::launch::async, [&, i] {
      return tool(Origin::local(), "edit",
                  {{"path", f.string()},
                   {"old_text", "line " + std::to_string(i) + " old"},
                   {"new_text", "line " + std::to_string(i) + " new"}});
    }));
  }
  for (auto& d : done) EXPECT_TRUE(corvane_testing::get_within(d).ok());
  std::string text = corvane_testing::read_file(f);
  // An edit saved from text read before another one landed would bring that other line's " old"
  // back, even though both calls reported success.
  EXPECT_EQ(text.find(" old"), std::string::npos) << text;
}

// A caller's own `_tavik` member never reaches a built-in tool: it cannot make
// a write a download.
TEST_F(Tools, CallersCannotSmuggleOptions) {
  HttpPeer peer([](const PeerRequest&) { return PeerReply{200, {}, "smuggled"}; });
  fs::path f = work_ / "s.txt";
  auto r = tool(hub("full"), "write",
                {{"path", f.string()}, {"_tavik", {{"file_download", {{"url", peer.base() + "/x"}}}}}});
  // The complaint is about content: with `_tavik` dropped, this is a write that has none.
  EXPECT_THAT(err(r), HasSubstr("content"));
  EXPECT_EQ(peer.requests().size(), 0u);
  EXPECT_FALSE(fs::exists(f));
}

TEST_F(Tools, DownloadsOverPlainHttpAreForLocalCallersOnly) {
  HttpPeer peer([](const PeerRequest&) { return PeerReply{200, {}, "payload"}; });
  fs::path f = work_ / "dl/file.bin";
  json dl = {{"file_download", {{"url", peer.base() + "/file"}}}};
  // Even a `full` link gets no plain http. The peer sees no request, so the URL is judged before
  // anything is sent.
  EXPECT_EQ(err(tool(hub("full"), "write", {{"path", f.string()}}, dl)), "expected an HTTPS download URL");
  EXPECT_EQ(peer.requests().size(), 0u);
  auto r = tool(Origin::local(), "write", {{"path", f.string()}}, dl);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ((*r)["size"], 7);
  EXPECT_EQ(corvane_testing::read_file(f), "payload");
  // A hub's download target passes the hub path rule.
  json https = {{"file_download", {{"url", "https://example.invalid/x"}}}};
  EXPECT_THAT(err(tool(hub("full"), "write", {{"path", (home_ / "agents.json").string()}}, https)),
              HasSubstr("`write`: not shared with hubs"));
  // A held download shows where it comes from.
  auto held = tool(hub("ask"), "write", {{"path", f.string()}}, json{{"approvals", true}, {"file_download", {{"url", "https://example.invalid/x"}}}});
  // Holding succeeds although the host cannot resolve, so nothing is fetched before the decision.
  // With no content to count, the title gives the URL in place of a size.
  ASSERT_TRUE(held.ok()) << held.error().chain();
  EXPECT_EQ((*held)["title"], "Write " + f.string() + " downloaded from https://example.invalid/x");
}

// A provider that echoes what reached it, with a picture and an image key.
class EchoProvider final : public runner::machine::provider::ToolProvider {
 public:
  // `x-kept` is no schema keyword; finding it in the list shows that the schema is passed on
  // unchanged.
  std::vector<runner::machine::provider::ToolSpec> tools() override {
    return {{"echo_tool", "Echoes.", json{{"type", "object"}, {"x-kept", true}}}};
  }
  boost::asio::awaitable<base::Result<json>> call(std::string name, json arguments,
                                                  runner::machine::provider::CallContext ctx) override {
    // Returns what it was given, so the test sees what was removed or filled in on the way here.
    // `image_key` and `images` show what is changed on the way back.
    co_return json{{"name", name},
                   {"arguments", arguments},
                   {"context", {{"session", ctx.session}, {"origin", ctx.origin}, {"images", ctx.images}}},
                   {"image_key", 5},
                   {"images", {{{"data", "aGk="}}}}};
  }
};

// The registry is not part of the fixture's daemon and would keep the provider after the test, so
// the destructor takes it out. ProviderRegistry.EmptyAsDelivered relies on that when both run in
// one process.
class Providers : public Tools {
 protected:
  Providers() { runner::machine::provider::add(echo_); }
  ~Providers() override { runner::machine::provider::remove(echo_); }
  std::shared_ptr<EchoProvider> echo_ = std::make_shared<EchoProvider>();
};

TEST_F(Providers, ListedGatedHeldAndCalled) {
  auto local = call(Origin::local(), "tools.list", json::object());
  ASSERT_TRUE(local.ok());
  ASSERT_EQ(local->size(), 5u);
  EXPECT_EQ(local->back(),
            (json{{"description", "Echoes."}, {"input_schema", {{"type", "object"}, {"x-kept", true}}}, {"name", "echo_tool"}}));
  auto ask_plain = call(hub("ask"), "tools.list", json::object());
  // Without approvals an `ask` link may only read, so one tool is left.
  EXPECT_EQ(ask_plain->size(), 1u);
  auto ask = call(hub("ask"), "tools.list", json{{"approvals", true}});
  EXPECT_EQ(ask->back()["description"], std::string("Echoes.") + runner::machine::tools::kProviderNote);
  EXPECT_EQ(d_->machine->tool_names().back(), "echo_tool");

  // The caller's own options are replaced; the provider never sees them.
  auto ran = tool(Origin::local(), "echo_tool", {{"a", 1}, {"_tavik", {{"session", "forged"}}}},
                  json{{"session", "s9"}});
  ASSERT_TRUE(ran.ok()) << ran.error().chain();
  EXPECT_EQ((*ran)["arguments"], (json{{"a", 1}}));
  // The session comes from the call's own params, not from the "forged" one inside the arguments.
  // A local caller has an empty origin, and `images` was not asked for.
  EXPECT_EQ((*ran)["context"], (json{{"images", false}, {"origin", ""}, {"session", "s9"}}));
  EXPECT_FALSE(ran->contains("image_key"));
  // A picture nobody asked for is replaced by a marker, so the caller still learns that there was
  // one.
  EXPECT_EQ((*ran)["images"], (json{{{"omitted", true}}}));

  // Held on an "ask" link for the first use, then run for the hub.
  auto held = tool(hub("ask"), "echo_tool", json::object(), json{{"approvals", true}, {"session", "s"}, {"images", true}});
  ASSERT_TRUE(held.ok());
  EXPECT_EQ((*held)["title"], "Use echo_tool");
  // The approval does not mention images; that option is kept with the held call, which is why the
  // picture data arrives this time.
  auto approved = call(hub("ask"), "tools.approve", {{"approval_id", (*held)["approval_id"]}, {"decision", "allow"}});
  ASSERT_TRUE(approved.ok()) << approved.error().chain();
  EXPECT_EQ((*approved)["context"]["origin"], "https://hub.test/ask");
  EXPECT_EQ((*approved)["images"], (json{{{"data", "aGk="}}}));

  EXPECT_EQ(err(tool(hub("read_only"), "echo_tool", json::object(), json{{"approvals", true}})),
            "`echo_tool` needs a `full` link, or `ask` / `edit` with approvals: true (this link is `read_only`; tavik "
            "connect … --access)");
  EXPECT_EQ(err(tool(Origin::local(), "echo_tool", 5)), "arguments must be an object");
}

// With nothing registered, lookups give null or empty answers, and a call gives an error that
// names the tool.
TEST(ProviderRegistry, EmptyAsDelivered) {
  namespace provider = runner::machine::provider;
  EXPECT_TRUE(provider::registered().empty());
  EXPECT_EQ(provider::find("echo_tool"), nullptr);
  EXPECT_TRUE(provider::names().empty());
  EXPECT_EQ(provider::list({}, Origin::local(), true), json::array());
  runner::testing::Runtime rt;
  auto r = rt.run(provider::call("echo_tool", json::object(), std::make_shared<runner::machine::images::ShotTable>(),
                                 Origin::local()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "`echo_tool` is no longer offered");
  // Options of the wrong type count as not given: the number for `session` yields "", and the
  // string "true" is not the boolean. `image_upload` is a string, so it is kept.
  auto o = provider::opts(json{{"_tavik", {{"session", 5}, {"images", "true"}, {"image_upload", "u"}}}});
  EXPECT_EQ(o.session, "");
  EXPECT_FALSE(o.images);
  EXPECT_EQ(o.image_upload, std::optional<std::string>("u"));
}

}  // namespace
