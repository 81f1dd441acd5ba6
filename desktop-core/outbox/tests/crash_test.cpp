// kill -9 of a desktop core at seeded points while it sends (inside the
// "message.md" upload, before a POST, in held POSTs stored and not, once the
// answer was read, in a run of 500s), restarted until its outbox is empty:
// every message whose enqueue returned is stored once, in its conversation's
// order; a long one as its preview with the full text uploaded as
// "message.md"; two with a staged file each, named once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "desktop-core/messages/preview.h"
#include "desktop-core/storage/tests/fixture.h"
#include "platform/file_vault.h"
#include "testing/fake_api/fake_api.h"

extern char** environ;

namespace {

using namespace store_test;
using nlohmann::json;

struct ChildRun {
  std::set<int> queued;
  std::optional<long> left;  // printed at a clean end
  bool killed = false;
};

struct Harness {
  TempDir dir;
  TempDir fake_dir;
  corvane_testing::FakeApi fake{fake_dir.path};
  fs::path plan_file = dir.path / "plan.json";

  Harness() {
    platform::FileVault vault(dir.path / "vault");
    auto token = fake.issue_token();
    EXPECT_TRUE(vault.write_token(fake.origin(), "u_1", platform::SecretText(std::string(token))));
  }

  void write_plan(const json& plan) { std::ofstream(plan_file) << plan.dump(); }

  enum class KillWhen { kNever, kPostHeld, kUploadHeld };

  size_t storage_puts() const {
    size_t n = 0;
    for (const auto& r : fake.requests())
      n += r.value("origin", "") != "api" && r.value("method", "") == "PUT";
    return n;
  }

  // Runs the child once. `kPostHeld` kills it as soon as a POST is held by the
  // fake, then lets the fake finish what it received; `kUploadHeld` once a
  // storage PUT arrived that the fake leaves unanswered.
  ChildRun run(std::vector<std::string> env_extra, bool kill_when_held) {
    return run(std::move(env_extra), kill_when_held ? KillWhen::kPostHeld : KillWhen::kNever);
  }
  ChildRun run(std::vector<std::string> env_extra, KillWhen when) {
    bool kill_when_held = when == KillWhen::kPostHeld;
    bool kill_in_upload = when == KillWhen::kUploadHeld;
    size_t puts_before = kill_in_upload ? storage_puts() : 0;
    ChildRun out;
    int pipefd[2];
    EXPECT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("OUTBOX_DIE_", 0) != 0) env.emplace_back(*e);
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = OUTBOX_CRASH_CHILD, d = dir.path.string(), origin = fake.origin(), ca = fake.ca_file().string(),
                plan = plan_file.string();
    char* argv[] = {exe.data(), d.data(), origin.data(), ca.data(), plan.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    std::string buf;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    bool eof = false;
    bool ready = false;
    while (!eof && std::chrono::steady_clock::now() < deadline) {
      ready = ready || buf.find("ready 1") != std::string::npos;
      if (kill_when_held && ready && fake.control({{"op", "messages_held"}})["held"].get<int>() > 0) {
        kill(pid, SIGKILL);
        out.killed = true;
        kill_when_held = false;
      }
      if (kill_in_upload && storage_puts() > puts_before) {
        kill(pid, SIGKILL);
        out.killed = true;
        kill_in_upload = false;
      }
      pollfd p{pipefd[0], POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(pipefd[0], chunk, sizeof chunk);
      if (n <= 0) {
        eof = true;
        break;
      }
      buf.append(chunk, size_t(n));
    }
    if (!eof) {
      ADD_FAILURE() << "the sender did not end in time";
      kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(pipefd[0]);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) out.killed = true;
    fake.control({{"op", "messages_release"}});
    if (std::getenv("OUTBOX_CRASH_VERBOSE")) std::cerr << "run ended (status " << status << "):\n" << buf;
    // The core's log lines share the stream; only ours are read.
    std::istringstream lines(buf);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string kind;
      long v = 0;
      if (!(words >> kind >> v)) continue;
      if (kind == "queued") out.queued.insert(int(v));
      if (kind == "left") out.left = v;
    }
    if (!out.killed) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    return out;
  }

  // conversation -> stored contents, in the order the fake stored them.
  std::map<std::string, std::vector<std::string>> stored() {
    std::map<std::string, std::vector<std::string>> out;
    auto all = fake.control({{"op", "messages_list"}})["all"];
    for (auto& [conv, list] : all.items())
      for (auto& m : list) out[conv].push_back(m["content"]);
    return out;
  }
};

json plan_of_twenty() {
  const std::vector<std::string> convs = {"session:s1", "group:g1", "thread:g1:r1", "direct:u_2"};
  json plan = json::array();
  for (int i = 0; i < 20; ++i) {
    std::string conv = convs[size_t(i) % convs.size()];
    std::string text = "message " + std::to_string(i);
    if (i == 1 || i == 5 || i == 9) text = "ok";  // three identical texts in one conversation
    if (i == 10) text = std::string(9000, 'x');  // goes out as a preview and "message.md"
    json entry = {{"conv", conv}, {"content", text}};
    if (i == 13 || i == 15) entry["file"] = "the file of message " + std::to_string(i);  // a group's, a direct one's
    plan.push_back(std::move(entry));
  }
  return plan;
}

// Runs the sender until its outbox is empty, then checks what the fake stored:
// every queued message once, in its conversation's order; the long one as its
// preview naming its full text, uploaded once; each staged file with its message.
void expect_each_stored_once(Harness& h, const json& plan, const std::set<int>& queued) {
  std::optional<long> left;
  for (int i = 0; i < 10 && left != 0; ++i) left = h.run({}, false).left;
  ASSERT_EQ(left, 0) << "the outbox never emptied";
  ASSERT_EQ(queued.size(), plan.size());

  std::map<std::string, std::vector<std::string>> want;
  for (int i : queued) {
    std::string text = plan[size_t(i)]["content"];
    if (text.size() > 8000) text = desktop_core::messages::build_send_request(text, {}).text;
    want[plan[size_t(i)]["conv"]].push_back(text);
  }
  EXPECT_EQ(h.stored(), want);
  // The full text went up once, as the file the preview names.
  auto long_one = h.fake.control({{"op", "messages_list"}, {"conv", "thread:g1:r1"}})["messages"];
  size_t with_file = 0;
  for (auto& m : long_one) with_file += m["attachment_ids"].size();
  EXPECT_EQ(with_file, 1u);
  size_t full_text_uploads = 0;
  auto state = h.fake.control({{"op", "state"}});
  for (auto& u : state["uploads"]) full_text_uploads += u.value("len", 0) == 9000;
  EXPECT_EQ(full_text_uploads, 1u) << state.dump();
  // Each staged file went with its message once, as the upload of its own text.
  for (int i : {13, 15}) {
    std::string conv = plan[size_t(i)]["conv"];
    std::string file = plan[size_t(i)]["file"];
    size_t found = 0;
    json listed = h.fake.control({{"op", "messages_list"}, {"conv", conv}});
    for (auto& m : listed["messages"]) {
      if (m["content"] != plan[size_t(i)]["content"]) continue;
      ++found;
      ASSERT_EQ(m["attachment_ids"].size(), 1u) << m.dump();
      std::string id = m["attachment_ids"][0];
      ASSERT_TRUE(state["uploads"].contains(id)) << id << " in " << state.dump();
      EXPECT_EQ(state["uploads"][id]["len"], file.size());
    }
    EXPECT_EQ(found, 1u) << conv << ": " << listed.dump();
  }
}

TEST(OutboxCrash, EveryQueuedMessageIsStoredOnceInOrderAcrossKills) {
  Harness h;
  json plan = plan_of_twenty();
  h.write_plan(plan);
  // OUTBOX_CRASH_SEED picks other kill points (the default is what CI runs).
  const char* seed = std::getenv("OUTBOX_CRASH_SEED");
  std::mt19937 rng(seed ? uint32_t(std::strtoul(seed, nullptr, 10)) : 20261219u);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  enum Kind { kBeforePost, kHeldBeforeStore, kHeldAfterStore, kAfterAnswer, kInServerErrors };
  std::vector<Kind> kinds = {kBeforePost, kHeldBeforeStore, kHeldAfterStore, kAfterAnswer, kInServerErrors};
  for (int extra = 0; extra < 5; ++extra) kinds.push_back(Kind(pick(0, 4)));
  std::shuffle(kinds.begin(), kinds.end(), rng);

  std::set<int> queued;
  int killed = 0;
  for (Kind k : kinds) {
    std::vector<std::string> env;
    bool hold = false;
    if (k == kBeforePost) env.push_back("OUTBOX_DIE_BEFORE_POST=" + std::to_string(pick(1, 3)));
    if (k == kAfterAnswer) env.push_back("OUTBOX_DIE_AFTER_ANSWER=" + std::to_string(pick(1, 3)));
    if (k == kHeldBeforeStore || k == kHeldAfterStore) {
      h.fake.control({{"op", "messages_hold"}, {"at", k == kHeldBeforeStore ? "before_store" : "after_store"},
                      {"times", 1}});
      hold = true;
    }
    if (k == kInServerErrors) {
      h.fake.control({{"op", "messages_fail"}, {"times", 3}, {"status", 500}});
      env.push_back("OUTBOX_DIE_AFTER_ANSWER=" + std::to_string(pick(1, 3)));
    }
    auto r = h.run(env, hold);
    killed += r.killed ? 1 : 0;
    queued.insert(r.queued.begin(), r.queued.end());
  }
  // Late runs may find too little left to reach their point; the early ones die.
  EXPECT_GE(killed, 3) << "the runs should have died at their points";
  expect_each_stored_once(h, plan, queued);
}

// Killed inside the upload of the long message's full text: that enqueue never
// returned, so the next run prepares the message again; it is still sent once,
// naming the one upload that finished.
TEST(OutboxCrash, AKillInsideTheLongMessagesUploadStillSendsItOnce) {
  Harness h;
  json plan = plan_of_twenty();
  h.write_plan(plan);
  h.fake.respond("PUT", "/upload/*", {{"hang", true}}, 1, "storage");
  auto first = h.run({}, Harness::KillWhen::kUploadHeld);
  EXPECT_TRUE(first.killed) << "the run should have died inside the upload";
  EXPECT_EQ(first.queued.size(), 10u) << "the messages before the long one were queued";
  std::set<int> queued = first.queued;
  for (int i = 0; i < 3; ++i) {
    auto r = h.run({"OUTBOX_DIE_AFTER_ANSWER=" + std::to_string(i + 1)}, false);
    queued.insert(r.queued.begin(), r.queued.end());
  }
  expect_each_stored_once(h, plan, queued);
}

// A POST answered but not recorded is found again by its text whatever the
// server's clock says against ours: the look-up runs on the server's clock.
TEST(OutboxCrash, TextMatchingHoldsWhateverTheClockDrift) {
  struct Case {
    int64_t server_offset_ms;
    size_t copies;
  };
  for (const auto& c : std::vector<Case>{{-1000, 1}, {-3000, 1}, {-5000, 1}, {4000, 1}}) {
    SCOPED_TRACE(c.server_offset_ms);
    Harness h;
    h.write_plan(json::array({{{"conv", "group:g1"}, {"content", "hello"}}}));
    h.fake.control({{"op", "messages_clock"}, {"offset_ms", c.server_offset_ms}});
    auto first = h.run({"OUTBOX_DIE_AFTER_ANSWER=1"}, false);
    EXPECT_TRUE(first.killed);
    h.fake.control({{"op", "messages_clock"}, {"offset_ms", c.server_offset_ms}});
    std::optional<long> left;
    for (int i = 0; i < 3 && left != 0; ++i) left = h.run({}, false).left;
    EXPECT_EQ(left, 0);
    EXPECT_EQ(h.stored()["group:g1"].size(), c.copies);
  }
}

}  // namespace
