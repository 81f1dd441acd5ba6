/*
 * Runs session file uploads against a local HTTPS peer and checks both what the caller gets back
 * and what the peer received. The fixture builds a workspace with visible, hidden, empty and
 * linked files, and makes the peer's certificate authority trusted through an environment
 * variable. Each test starts its own peer, uploads through the fixture's helper, then reads the
 * peer's recorded requests to tell a refusal made locally from one answered by the server. Path
 * rules and the link-free open are also tested directly, without a peer.
 */
#include "runner/machine/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "runner/daemon/tests/support.h"
#include "runner/machine/tests/http_peer.h"

namespace {

namespace fs = std::filesystem;

// A "." component is accepted after the first position but not as the start, so "sub/./b.txt"
// passes and "./sub/b.txt" does not. Any other component starting with a dot is refused at any
// depth, as "a/.git/x" and "sub/./.env" show.
TEST(UploadPaths, OnlyVisibleRelativePathsMayBeNamed) {
  for (auto [p, want] : std::vector<std::pair<const char*, bool>>{
           {"", false}, {"/etc/x", false}, {"a/../b", false}, {"./a", false}, {"a/.git/x", false},
           {".env", false}, {"src/lib/main.rs", true}, {"sub/./b.txt", true}, {"sub/b.txt/.", true},
           {"sub//b.txt", true}, {"sub/./.env", false}, {"./sub/b.txt", false}, {"sub/./../b.txt", false}}) {
    EXPECT_EQ(runner::machine::upload::visible_relative_path(p), want) << p;
  }
}
using nlohmann::json;
using runner::machine::testing::HttpPeer;
using runner::machine::testing::PeerReply;
using runner::machine::testing::PeerRequest;
using runner::machine::testing::TestCa;

class Upload : public ::testing::Test {
 protected:
  // Members are built in declaration order: the certificate authority needs the temporary folder,
  // and the environment override needs the authority's file. Reordering the fields would use one
  // before it exists.
  Upload() : ca_(tmp_.path()), trust_("SSL_CERT_FILE", ca_.ca_file.string()) {
    ws_ = tmp_.path() / "ws";
    fs::create_directories(ws_ / "sub");
    fs::create_directories(tmp_.path() / "outside");
    tmp_.write("ws/a.txt", "hello");
    tmp_.write("ws/sub/b.txt", "bee");
    tmp_.write("ws/.env", "SECRET=1");
    tmp_.write("ws/.git/config", "x");
    tmp_.write("ws/empty", "");
    tmp_.write("outside/secret", "top");
    // The three links separate the cases: one leaves the workspace, one stays on a visible file,
    // and one stays inside but ends at a hidden file. Only the second may be uploaded.
    fs::create_symlink(tmp_.path() / "outside/secret", ws_ / "out-link");
    fs::create_symlink(ws_ / "sub/b.txt", ws_ / "in-link");
    fs::create_symlink(ws_ / ".env", ws_ / "hidden-link");
  }
  base::Result<json> put(const std::string& path, const std::string& url) {
    return rt_.run(runner::machine::upload::upload_session_file(ws_.string(), path, url));
  }

  corvane_testing::TempDir tmp_;
  TestCa ca_;
  corvane_testing::ScopedEnv trust_;
  fs::path ws_;
  runner::testing::Runtime rt_;
};

TEST_F(Upload, SendsTheFileWithOnePut) {
  for (int status : {200, 201, 204}) {
    // A new peer for each status keeps the request count at exactly one per upload.
    HttpPeer peer([&](const PeerRequest&) { return PeerReply{status, {}, "ignored"}; }, &ca_);
    auto r = put("sub/b.txt", peer.base() + "/up?sig=1");
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(*r, (json{{"size", 3}}));
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].target, "/up?sig=1");
    EXPECT_EQ(reqs[0].headers.at("content-length"), "3");
    EXPECT_EQ(reqs[0].body, "bee");
  }
  // A link that stays inside the workspace and in sight is fine, and so is a
  // "." in the middle of the path.
  HttpPeer peer([](const PeerRequest& req) { return PeerReply{200, {}, req.body}; }, &ca_);
  EXPECT_TRUE(put("in-link", peer.base()).ok());
  auto dotted = put("sub/./b.txt", peer.base());
  ASSERT_TRUE(dotted.ok()) << dotted.error().chain();
  EXPECT_EQ(peer.requests().back().body, "bee");
}

TEST_F(Upload, RefusalsBeforeAnythingIsSent) {
  HttpPeer peer([](const PeerRequest&) { return PeerReply{200, {}, ""}; }, &ca_);
  // Path cases use this working URL and URL cases use the uploadable a.txt, so each row has a
  // single reason to be refused.
  std::string url = peer.base() + "/up";
  struct Case {
    std::string path, url, error;
  };
  const Case cases[] = {
      {"a.txt", "http://localhost/up", "expected an HTTPS upload URL"},
      {"a.txt", "https://u@localhost/up", "expected an HTTPS upload URL"},
      {"a.txt", "https://u:p@localhost/up", "expected an HTTPS upload URL"},
      {"a.txt", "https://localhost/up#f", "expected an HTTPS upload URL"},
      {"../ws/a.txt", url, "file must be inside the session workspace"},
      {(ws_ / "a.txt").string(), url, "file must be inside the session workspace"},
      {".env", url, "file must be inside the session workspace"},
      {".git/config", url, "file must be inside the session workspace"},
      {"./a.txt", url, "file must be inside the session workspace"},
      {"", url, "file must be inside the session workspace"},
      {"out-link", url, "file must be inside the session workspace"},
      {"hidden-link", url, "file must be inside the session workspace"},
      {"missing.txt", url, "file unavailable"},
      {"empty", url, "expected a nonempty regular file up to 400 MiB"},
      {"sub", url, "expected a nonempty regular file up to 400 MiB"},
  };
  for (const auto& c : cases) {
    auto r = put(c.path, c.url);
    ASSERT_FALSE(r.ok()) << c.path << " " << c.url;
    EXPECT_EQ(r.error().message(), c.error) << c.path << " " << c.url;
  }
  // message() gives only the outer text, while chain() appends the cause, here the system's
  // reason.
  EXPECT_EQ(put("missing.txt", url).error().chain(), "file unavailable: No such file or directory");
  auto bad = put("a.txt", "not a url");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid upload URL");
  EXPECT_TRUE(bad.error().cause());
  EXPECT_EQ(peer.requests().size(), 0u);
}

TEST_F(Upload, RedirectsAndServerAnswers) {
  // /moved answers 200, so a client that followed the redirect would report success instead of the
  // 307.
  HttpPeer peer([](const PeerRequest& req) {
    if (req.target == "/moved") return PeerReply{200, {}, ""};
    return PeerReply{req.target == "/deny" ? 403 : 307, {{"Location", "/moved"}}, ""};
  }, &ca_);
  for (std::string path : {"/deny", "/redirect"}) {
    auto r = put("a.txt", peer.base() + path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), path == "/deny" ? "file upload failed (HTTP 403)" : "file upload failed (HTTP 307)");
  }
  // Two uploads, two requests: following either Location header would have added a third.
  EXPECT_EQ(peer.requests().size(), 2u);

  // An untrusted certificate and a closed port: the client's error, without the URL.
  corvane_testing::ScopedEnv distrust("SSL_CERT_FILE", (tmp_.path() / "outside/secret").string());
  // The trust file now holds just the text "top", which is no certificate, so the handshake fails
  // although the peer is still running.
  auto tls = put("a.txt", peer.base() + "/x");
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().message(), "file upload failed");
  EXPECT_EQ(tls.error().chain().find(peer.base()), std::string::npos);
}

TEST_F(Upload, SizeLimit) {
  HttpPeer peer([](const PeerRequest&) { return PeerReply{200, {}, ""}; }, &ca_);
  fs::path big = ws_ / "big";
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    // Extending the empty file sets its size without writing the data, so going one byte over the
    // limit is cheap.
    ASSERT_EQ(::ftruncate(fd, runner::machine::upload::kMaxBytes + 1), 0);
    ::close(fd);
  }
  auto over = put("big", peer.base());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "expected a nonempty regular file up to 400 MiB");
  // One byte less is exactly the limit, which is inclusive.
  ASSERT_EQ(::truncate(big.c_str(), runner::machine::upload::kMaxBytes), 0);
  auto at_cap = put("big", peer.base());
  ASSERT_TRUE(at_cap.ok()) << at_cap.error().chain();
  EXPECT_EQ((*at_cap)["size"], runner::machine::upload::kMaxBytes);
  EXPECT_EQ(peer.requests().at(0).body_size, runner::machine::upload::kMaxBytes);
}

// The file is opened by walking from the root without following links, so a
// directory swapped for a link after the path was checked cannot lead out.
TEST_F(Upload, OpenDoesNotFollowASwappedParent) {
  fs::path checked = ws_ / "sub/b.txt";
  auto before = runner::machine::upload::open_without_links(checked);
  ASSERT_TRUE(before.ok()) << before.error().chain();
  fs::create_directories(tmp_.path() / "outside/sub");
  tmp_.write("outside/sub/b.txt", "escaped");
  // The real folder is moved aside first because the link needs its name.
  fs::rename(ws_ / "sub", ws_ / "sub.old");
  fs::create_directory_symlink(tmp_.path() / "outside/sub", ws_ / "sub");
  // Opening the checked name the plain way lands outside.
  int plain = ::open(checked.c_str(), O_RDONLY | O_NOFOLLOW);
  // O_NOFOLLOW guards only the last component; "sub" is in the middle, so this open follows it.
  ASSERT_GE(plain, 0);
  ::close(plain);
  auto after = runner::machine::upload::open_without_links(checked);
  ASSERT_FALSE(after.ok());
  // ENOTDIR shows the walk stopped at "sub" itself, since b.txt does exist behind the link.
  EXPECT_EQ(after.error().os_error(), ENOTDIR) << after.error().chain();
}

}  // namespace
