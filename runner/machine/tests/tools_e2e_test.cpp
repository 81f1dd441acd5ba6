// Tool calls, downloads and session file uploads through the real
// `corvane-host daemon`, against loopback HTTP and HTTPS peers (the HTTPS one
// with a certificate of a CA made at test time, which the daemon trusts
// through SSL_CERT_FILE).
#include <future>

#include <gtest/gtest.h>

#include "runner/machine/tests/http_peer.h"
#include "runner/session/tests/e2e_support.h"

namespace {

using namespace runner::testing;
using runner::machine::testing::HttpPeer;
using runner::machine::testing::PeerReply;
using runner::machine::testing::PeerRequest;
using runner::machine::testing::TestCa;

// Gives a test a running daemon that accepts the throwaway CA for HTTPS, and a connection to it.
// Tests send requests over the connection and compare the answers with the files under `work` and
// with what the loopback peer recorded. The daemon is already up when a test body starts, so a
// test that needs another start-up environment uses SessionE2E itself.
class ToolsE2E : public SessionE2E {
 protected:
  void SetUp() override {
    SessionE2E::SetUp();
    // The CA is written below `home.root`, so the base SetUp comes first. The variable has to be
    // set before start_daemon, because a process receives its environment when it starts.
    ca = std::make_unique<TestCa>(home.root);
    trust = std::make_unique<corvane_testing::ScopedEnv>("SSL_CERT_FILE", ca->ca_file.string());
    start_daemon();
    c = connect();
  }
  // Returns the Result unopened, so a test can look at a failure too. `file_download` travels
  // beside `arguments`, not inside them.
  base::Result<json> download(Conn& conn, const fs::path& target, json file_download) {
    return conn.request("tools.call", {{"name", "write"},
                                       {"arguments", {{"path", target.string()}}},
                                       {"file_download", std::move(file_download)}});
  }
  // Sorted, because a directory iterator gives entries in no set order and the callers compare
  // with a fixed list.
  std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<TestCa> ca;
  std::unique_ptr<corvane_testing::ScopedEnv> trust;
  std::unique_ptr<Conn> c;
};

// The pipe in `command` works only through a shell; `tr` changes the h alone, so "hi" comes back
// as "Hi".
TEST_F(ToolsE2E, ListsAndRunsTheBuiltinTools) {
  json list = c->ok("tools.list");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["name"], "read");
  EXPECT_EQ(list[3]["name"], "exec");
  json ran = c->ok("tools.call", {{"name", "exec"}, {"arguments", {{"command", "echo hi | tr h H"}}}});
  EXPECT_EQ(ran["stdout"], "Hi\n") << ran.dump();
}

TEST_F(ToolsE2E, Downloads) {
  // The false on /nolen and /big leaves the length unannounced, so the size of /big shows only as
  // its body arrives: 4096 bytes, one more than the call allows.
  HttpPeer peer([](const PeerRequest& req) {
    if (req.target == "/len") return PeerReply{200, {{"ETag", "\"abc\""}}, "with length"};
    if (req.target == "/nolen") return PeerReply{200, {}, "without length", false};
    if (req.target == "/big") return PeerReply{200, {}, std::string(4096, 'b'), false};
    if (req.target == "/moved") return PeerReply{302, {{"Location", "/len"}}, ""};
    if (req.target == "/etag") return PeerReply{200, {{"ETag", "\"\xC3\xA9t\xC3\xA9\""}}, "e"};
    return PeerReply{404, {}, ""};
  });
  fs::path dir = work / "dl";
  json len = c->ok("tools.call", {{"name", "write"},
                                  {"arguments", {{"path", (dir / "len").string()}}},
                                  {"file_download", {{"url", peer.base() + "/len"}}}});
  EXPECT_EQ(len, (json{{"etag", "\"abc\""}, {"overwritten", false}, {"path", (dir / "len").string()}, {"size", 11}}));
  EXPECT_EQ(read_file(dir / "len"), "with length");
  ASSERT_TRUE(download(*c, dir / "nolen", {{"url", peer.base() + "/nolen"}}).ok());
  EXPECT_EQ(read_file(dir / "nolen"), "without length");

  auto big = download(*c, dir / "big", {{"url", peer.base() + "/big"}, {"max_bytes", 4095}});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "file exceeds max_bytes limit (4095 bytes)");
  auto moved = download(*c, dir / "moved", {{"url", peer.base() + "/moved"}});
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "download failed (HTTP 302)");
  auto etag = download(*c, dir / "etag", {{"url", peer.base() + "/etag"}});
  ASSERT_TRUE(etag.ok()) << etag.error().chain();
  // A tag with bytes beyond ASCII is left out of the answer; the download itself still succeeds.
  EXPECT_FALSE(etag->contains("etag"));
  // Only what succeeded is there; no temporary file stays behind.
  EXPECT_EQ(names(dir), (std::vector<std::string>{"etag", "len", "nolen"}));
  // One request per call: the redirect was not followed.
  auto reqs = peer.requests();
  // The one request is the first download's own; following /moved would make it two.
  EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](const PeerRequest& r) { return r.target == "/len"; }), 1);
}

// Both requests are out before either body comes back, so an existence check made before the
// request cannot settle who wins. That has to be decided when the finished file is put in place.
TEST_F(ToolsE2E, OverwriteFalseRaceLeavesOneFile) {
  std::atomic<int> seen{0};
  HttpPeer peer([&](const PeerRequest& req) {
    ++seen;
    // Holds the first reply until the second request is in, for at most 500 times 10 ms, or 5
    // seconds. If the second never comes, the count below fails instead of the test hanging.
    for (int i = 0; i < 500 && seen < 2; ++i) std::this_thread::sleep_for(10ms);
    return PeerReply{200, {}, req.target};
  });
  fs::path target = work / "race.txt";
  auto other = connect();
  auto one = std::async(std::launch::async, [&] {
    return download(*c, target, {{"url", peer.base() + "/one"}, {"overwrite", false}});
  });
  auto two = std::async(std::launch::async, [&] {
    return download(*other, target, {{"url", peer.base() + "/two"}, {"overwrite", false}});
  });
  auto r1 = corvane_testing::get_within(one);
  auto r2 = corvane_testing::get_within(two);
  EXPECT_EQ(seen.load(), 2);
  // Unequal means that just one won. The peer answers with the request's target, so the file's
  // text tells which one.
  ASSERT_NE(r1.ok(), r2.ok());
  EXPECT_EQ((r1.ok() ? r2 : r1).error().message(), "file already exists: " + target.string());
  EXPECT_EQ(read_file(target), r1.ok() ? "/one" : "/two");
  EXPECT_EQ(names(work), std::vector<std::string>{"race.txt"});
}

TEST_F(ToolsE2E, UploadsOverHttpsAndStaysInTheWorkspace) {
  std::ofstream(work / "report.txt") << "quarterly";
  fs::create_directories(home.root / "outside");
  std::ofstream(home.root / "outside" / "secret") << "secret";
  // The link lies inside the workspace and its target outside, so a check of the path's text alone
  // would let it through.
  fs::create_symlink(home.root / "outside" / "secret", work / "escape");
  HttpPeer peer([](const PeerRequest& req) {
    if (req.target == "/moved") return PeerReply{307, {{"Location", "/up"}}, ""};
    return PeerReply{201, {}, ""};
  }, ca.get());
  std::string id = create(*c)["id"];
  json up = c->ok("session.upload_file", {{"session_id", id}, {"path", "report.txt"}, {"upload_url", peer.base() + "/up"}});
  EXPECT_EQ(up, (json{{"size", 9}}));
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].method, "PUT");
  EXPECT_EQ(peer.requests()[0].body, "quarterly");
  // A "." in the middle of the path names the same file.
  fs::create_directories(work / "sub");
  std::ofstream(work / "sub" / "notes.txt") << "minutes";
  json dotted = c->ok("session.upload_file",
                      {{"session_id", id}, {"path", "sub/./notes.txt"}, {"upload_url", peer.base() + "/up"}});
  EXPECT_EQ(dotted, (json{{"size", 7}}));
  ASSERT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(peer.requests()[1].body, "minutes");

  struct Case {
    std::string path, url, error;
  };
  // The third path names a file that is in the workspace, yet is refused in its absolute form. The
  // fourth uses the same peer and port with http, which leaves the scheme as the reason. Only the
  // last case gets as far as sending.
  const Case cases[] = {
      {"../outside/secret", peer.base() + "/up", "file must be inside the session workspace"},
      {"escape", peer.base() + "/up", "file must be inside the session workspace"},
      {(work / "report.txt").string(), peer.base() + "/up", "file must be inside the session workspace"},
      {"report.txt", "http://127.0.0.1:" + std::to_string(peer.port()) + "/up", "expected an HTTPS upload URL"},
      {"report.txt", peer.base() + "/moved", "file upload failed (HTTP 307)"},
  };
  for (const auto& cs : cases) {
    auto r = c->request("session.upload_file", {{"session_id", id}, {"path", cs.path}, {"upload_url", cs.url}});
    ASSERT_FALSE(r.ok()) << cs.path;
    EXPECT_EQ(r.error().message(), cs.error) << cs.path;
  }
  // The refusals sent nothing; the redirect was not followed.
  EXPECT_EQ(peer.requests().size(), 3u);
}

}  // namespace

namespace {

// Tokens handed over in the environment are read once by the daemon: its
// start-up environment (/proc/<pid>/environ) no longer holds them, and no
// command it runs gets them; the local token still serves.
TEST_F(SessionE2E, SecretsInTheEnvironmentReachNoChild) {
  // The values differ from each other and the searches are for values, so a secret handed on under
  // another variable name would be found too.
  const std::map<std::string, std::string> secrets = {{"TAVIK_LOCAL_TOKEN", "local-secret-5f1e"},
                                                      {"TAVIK_HUB_TOKEN", "hub-secret-77ab"},
                                                      {"TAVIK_MACHINE_TOKEN", "machine-secret-0c3d"},
                                                      {"TAVIK_PAIR_CODE", "pair-secret-9e2f"}};
  std::map<std::string, std::optional<std::string>> env = {{"TAVIK_NO_LOGIN_SHELL", "1"}};
  for (const auto& [k, v] : secrets) env[k] = v;
  daemon = std::make_unique<DaemonProcess>(home, std::vector<std::string>{}, env);
  ASSERT_TRUE(daemon->wait_ready()) << daemon->err();
  auto d = json::parse(read_file(home.home / "daemon.json"));
  EXPECT_EQ(d["token"], "local-secret-5f1e");
  // /proc shows the memory the start-up environment was placed in. Unsetting a variable only drops
  // the pointer to it, so that alone would leave the text readable here.
  std::string environ_text = read_file(fs::path("/proc") / std::to_string(daemon->pid()) / "environ");
  // An empty read would pass the searches below without testing anything; the PATH check does the
  // same for the command's output.
  ASSERT_FALSE(environ_text.empty());
  auto c = connect();
  json ran = c->ok("tools.call", {{"name", "exec"}, {"arguments", {{"argv", {"env"}}}}});
  std::string child_env = ran.value("stdout", "");
  EXPECT_NE(child_env.find("PATH="), std::string::npos) << ran.dump();
  for (const auto& [k, v] : secrets) {
    EXPECT_EQ(environ_text.find(v), std::string::npos) << k << " in the daemon's /proc environ";
    EXPECT_EQ(child_env.find(v), std::string::npos) << k << " in a command's environment";
  }
}

TEST_F(ToolsE2E, ExecRefusesEnvKeysThatNameNoVariable) {
  // Environment entries have the form key=value, so "A=B" with "v" would read A=B=v and set A to
  // "B=v".
  for (const char* key : {"A=B", "", "=X"}) {
    auto r = c->request("tools.call", {{"name", "exec"}, {"arguments", {{"argv", {"env"}}, {"env", {{key, "v"}}}}}});
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_NE(r.error().chain().find("env keys must be nonempty and must not contain `=`"), std::string::npos)
        << r.error().chain();
  }
}

// Each app name gets a launcher that links to the executable: three names
// cost a few bytes, not three copies of it.
TEST_F(ToolsE2E, AppLaunchersAreLinksNotCopies) {
  for (const char* name : {"First App", "Second App", "Third App"}) {
    // Waits for the end (the answer comes as soon as it is there), not the default second.
    json ran = c->ok("tools.call",
                     {{"name", "exec"}, {"arguments", {{"argv", {"true"}}, {"app_name", name}, {"wait_ms", 30000}}}});
    EXPECT_EQ(ran["exit_code"], 0) << ran.dump();
  }
  std::uintmax_t bytes = 0;
  std::size_t links = 0;
  for (const auto& e : fs::recursive_directory_iterator(home.home / "apps")) {
    // The link test comes first because a link to the executable counts as a regular file too, and
    // its full size would otherwise go into `bytes`.
    if (fs::equivalent(e.path(), host_exe())) ++links;  // the executable itself, under another name
    else if (e.is_regular_file()) bytes += e.file_size();
  }
  EXPECT_EQ(links, 3u);
  EXPECT_LT(bytes, 64u * 1024) << "no copy of the executable";
}

}  // namespace
