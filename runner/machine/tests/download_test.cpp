/*
 * Downloads from peers started inside the tests and checks the returned JSON or error text
 * together with what is left on disk. Single downloads go through get, which runs the coroutine to
 * its end on the fixture's runtime; tests that need overlapping downloads spawn them there and
 * collect the results through promises. Peer handlers can hold an answer back, which is how races,
 * timeouts and the transfer cap are made to happen on demand. Several tests also list the target's
 * directory, because a refused download must not leave a temporary file there.
 */
#include "runner/machine/download.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include "runner/daemon/tests/support.h"
#include "runner/machine/http.h"
#include "runner/machine/tests/http_peer.h"
#include "runner/machine/write_budget.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runner::config::FileDownload;
using runner::machine::testing::HttpPeer;
using runner::machine::testing::PeerReply;
using runner::machine::testing::PeerRequest;
using runner::machine::testing::TestCa;
using namespace std::chrono_literals;

// `tmp_` is declared before `rt_`, so the runtime is destroyed first, while the directory its work
// may touch still exists.
class Download : public ::testing::Test {
 protected:
  // Blocks the test thread until the download has ended, so two calls never overlap. `local` tells
  // whether the caller is this machine's own client or a hub, which decides if plain http to this
  // machine is accepted.
  base::Result<json> get(FileDownload d, const fs::path& target, bool local = true) {
    return rt_.run(runner::machine::download::download_file(std::move(d), target, local));
  }
  // The scheme comes from the peer's base, so the same helper serves the plain peers and the one
  // with a certificate.
  FileDownload at(const HttpPeer& peer, const std::string& path = "/f") {
    FileDownload d;
    d.url = peer.base() + path;
    return d;
  }
  // Nothing but the expected names in the target's directory: no temporary left.
  std::vector<std::string> names(const fs::path& dir) {
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits and keeps the permission bits with setuid, setgid and sticky.
    return st.st_mode & 07777;
  }

  corvane_testing::TempDir tmp_;
  runner::testing::Runtime rt_;
};

TEST_F(Download, StoresTheBodyWithAndWithoutALength) {
  // The same body is sent with and without a declared length, and nothing in the result may depend
  // on which it was.
  for (bool with_length : {true, false}) {
    HttpPeer peer([&](const PeerRequest&) {
      return PeerReply{200, {{"ETag", "\"v1\""}, {"Content-Type", "text/plain"}}, "hello world", with_length};
    });
    // `a/b` does not exist on the first pass, so the download has to create the missing parents;
    // on the second pass it finds them.
    fs::path target = tmp_.path() / (with_length ? "a/b/with.txt" : "a/b/without.txt");
    FileDownload d = at(peer);
    d.headers = {{"X-Token", "t1"}};
    auto r = get(d, target);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    // Compares the whole object, so an added or missing key fails as well as a wrong value.
    EXPECT_EQ(*r, (json{{"path", target.string()},
                        {"size", 11},
                        {"overwritten", false},
                        {"etag", "\"v1\""},
                        {"content_type", "text/plain"}}));
    EXPECT_EQ(corvane_testing::read_file(target), "hello world");
    // A new file is for its owner alone; a replaced one keeps its old bits, as ExistingTargets
    // checks.
    EXPECT_EQ(mode_of(target), 0600u);
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].method, "GET");
    // The peer files header names in lower case, so X-Token is looked up as x-token.
    EXPECT_EQ(peer.requests()[0].headers.at("x-token"), "t1");
  }
  EXPECT_EQ(names(tmp_.path() / "a/b"), (std::vector<std::string>{"with.txt", "without.txt"}));
}

TEST_F(Download, HeaderValuesWithOtherBytesAreLeftOut) {
  HttpPeer peer([](const PeerRequest&) {
    // The bytes C3 A9 are well-formed UTF-8 but not ASCII. The ETag is left out as a whole,
    // neither repaired nor turned into an error, and the plain Content-Type beside it is kept.
    return PeerReply{200, {{"ETag", "\"caf\xC3\xA9\""}, {"Content-Type", "text/plain"}}, ""};
  });
  auto r = get(at(peer), tmp_.path() / "empty");
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_FALSE(r->contains("etag"));
  EXPECT_EQ((*r)["content_type"], "text/plain");
  // An empty body is still a successful download and creates an empty file.
  EXPECT_EQ((*r)["size"], 0);
  EXPECT_EQ(corvane_testing::read_file(tmp_.path() / "empty"), "");
}

TEST_F(Download, SizeCapHoldsForDeclaredAndStreamedBodies) {
  // The limit is inclusive: 1,000 bytes pass and 1,001 do not. With a length the excess is known
  // from the header; without one it shows only while the body is read, after some of it may
  // already have been written.
  struct Case {
    std::uint64_t body;
    bool with_length;
    bool ok;
  };
  const Case cases[] = {{1000, true, true}, {1000, false, true}, {1001, true, false}, {1001, false, false},
                        {300000, false, false}};
  int n = 0;
  for (const auto& c : cases) {
    HttpPeer peer([&](const PeerRequest&) { return PeerReply{200, {}, std::string(c.body, 'x'), c.with_length}; });
    // Each case has a directory of its own, so a leftover from one cannot hide in another.
    // Iterating a missing directory throws, so the refused cases also rely on the download having
    // created it.
    fs::path dir = tmp_.path() / ("cap" + std::to_string(n++));
    FileDownload d = at(peer);
    d.max_bytes = 1000;
    auto r = get(d, dir / "f");
    EXPECT_EQ(r.ok(), c.ok) << c.body << " " << c.with_length;
    if (c.ok) {
      EXPECT_EQ(fs::file_size(dir / "f"), c.body);
    } else {
      EXPECT_EQ(r.error().message(), "file exceeds max_bytes limit (1000 bytes)");
      // Neither the target nor a temporary file stays behind.
      EXPECT_EQ(names(dir), std::vector<std::string>{});
    }
  }
}

// A hub's download counts against its link's write budget piece by piece,
// a declared length before the body starts; a refusal leaves nothing behind.
TEST_F(Download, AHubsDownloadStopsAtItsWriteBudget) {
  runner::config::Config cfg;
  auto link = runner::config::HubLink::make("https://hub.test/edit");
  link.access = "edit";
  cfg.hubs.push_back(link);
  runner::machine::WriteLimits limits;
  // With no disk reserve the outcome does not hang on how full the machine running the test is,
  // only on the link's budget.
  limits.reserve_bytes = 0;
  limits.reserve_percent = 0;
  limits.link_bytes = 256 << 10;
  // Nothing advances this clock, so the hour never passes and spent bytes do not come back during
  // the test.
  runner::machine::WriteBudget budget(std::make_shared<base::VirtualClock>(), limits);
  // One guard serves all the cases, and the method name given here opens the refusal message.
  auto guard = budget.guard(cfg, runner::config::Origin::hub("https://hub.test/edit", false), "write");
  // The rows depend on their order, since each starts with what the ones before it left: 256 - 128
  // = 128 KiB, still 128 after the declared refusal, then 0. The single 16 KiB piece of the last
  // row would fit if it came first.
  struct Case {
    std::uint64_t pieces;  // of 16 KiB
    bool with_length;
    bool ok;
  };
  // 128 KiB fit; 144 KiB declared do not, and cost nothing; streamed, the
  // last 128 KiB are written before the rest is refused, and then nothing fits.
  const Case cases[] = {{8, true, true}, {9, true, false}, {9, false, false}, {1, false, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // The body is one 16 KiB string that the peer sends `pieces` times.
    HttpPeer peer([&](const PeerRequest&) { return PeerReply{200, {}, std::string(16 << 10, 'd'), c.with_length, c.pieces}; });
    fs::path dir = tmp_.path() / ("budget" + std::to_string(n++));
    // Made up front, so the listing below works at whatever point the refusal comes.
    fs::create_directories(dir);
    FileDownload d = at(peer);
    auto r = rt_.run(runner::machine::download::download_file(d, dir / "f", true, guard));
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r->dump() : r.error().message());
    if (c.ok) {
      EXPECT_EQ(fs::file_size(dir / "f"), c.pieces * (16 << 10));
    } else {
      // rfind with position 0 tests for a prefix; the rest of the message is left open.
      EXPECT_EQ(r.error().message().rfind("`write`: the write budget is spent: links below `full` may write 256 KiB "
                                          "per hour",
                                          0),
                0u)
          << r.error().message();
      EXPECT_EQ(names(dir), std::vector<std::string>{});
    }
  }
}

TEST_F(Download, OnlyA200IsStoredAndRedirectsAreNotFollowed) {
  // 204 and 206 are successes in HTTP but refused here: the first has no content, and the second
  // is a part that would pass for the whole file.
  for (int status : {302, 301, 204, 206, 404}) {
    HttpPeer peer([&](const PeerRequest& req) {
      // A followed redirect would end in a 200 and a stored file, so it could not go unnoticed;
      // the count of one request below confirms that none was made.
      if (req.target == "/elsewhere") return PeerReply{200, {}, "followed"};
      return PeerReply{status, {{"Location", "/elsewhere"}}, "moved"};
    });
    fs::path target = tmp_.path() / ("s" + std::to_string(status));
    auto r = get(at(peer), target);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "download failed (HTTP " + std::to_string(status) + ")");
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST_F(Download, ExistingTargets) {
  HttpPeer peer([](const PeerRequest&) { return PeerReply{200, {}, "new"}; });
  // 0640 differs from the 0600 of a new file, so the check below can tell kept bits from fresh
  // ones.
  fs::path file = tmp_.write("old.txt", "old", 0640);
  // Replaced by default, keeping its permission bits.
  auto r = get(at(peer), file);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ((*r)["overwritten"], true);
  EXPECT_EQ(corvane_testing::read_file(file), "new");
  EXPECT_EQ(mode_of(file), 0640u);

  // Kept with overwrite false, a dangling link included, before any request.
  fs::create_symlink(tmp_.path() / "nowhere", tmp_.path() / "dangling");
  std::size_t before = peer.requests().size();
  // An existence check that follows links calls a dangling link absent, so the link itself has to
  // be looked at. Otherwise this name would count as free.
  for (const fs::path& p : {file, tmp_.path() / "dangling"}) {
    FileDownload d = at(peer);
    d.overwrite = false;
    auto kept = get(d, p);
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error().message(), "file already exists: " + p.string());
  }
  EXPECT_EQ(peer.requests().size(), before);

  fs::create_directory(tmp_.path() / "dir");
  fs::create_directory_symlink(tmp_.path() / "dir", tmp_.path() / "dirlink");
  // A link to a directory is refused like the directory itself, and the message names the path as
  // given, not what it resolves to.
  for (const fs::path& p : {tmp_.path() / "dir", tmp_.path() / "dirlink"}) {
    auto d = get(at(peer), p);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), "path is a directory: " + p.string());
  }
}

// Two downloads to one new target with overwrite false: the second to finish
// must not replace the first, though both found the name free when they began.
TEST_F(Download, OverwriteFalseRaceHasOneWinner) {
  // Atomic because the two requests may be handled on different threads while the test reads it as
  // well.
  std::atomic<int> seen{0};
  HttpPeer peer([&](const PeerRequest& req) {
    // Counted before the wait below, which gives up after 500 x 10 ms = 5 s, so a lone request
    // fails the test instead of hanging it.
    ++seen;
    // Both requests are in before either answer leaves.
    for (int i = 0; i < 500 && seen < 2; ++i) std::this_thread::sleep_for(10ms);
    // The body is the request's path, so the stored file shows which download won.
    return PeerReply{200, {}, req.target};
  });
  fs::path target = tmp_.path() / "race";
  // Creates the coroutine without running it; it starts when spawn's lambda awaits it.
  auto one = [&](const std::string& path) {
    FileDownload d = at(peer, path);
    d.overwrite = false;
    return runner::machine::download::download_file(d, target, true);
  };
  auto p1 = std::make_shared<std::promise<base::Result<json>>>();
  auto p2 = std::make_shared<std::promise<base::Result<json>>>();
  auto f1 = p1->get_future(), f2 = p2->get_future();
  // An awaitable can be moved but not copied, hence the init capture and the mutable lambda. The
  // shared promise lives in that lambda while the test keeps the future.
  auto spawn = [&](std::shared_ptr<std::promise<base::Result<json>>> p, std::string path) {
    boost::asio::co_spawn(
        rt_.io(),
        [p, aw = one(path)]() mutable -> boost::asio::awaitable<void> { p->set_value(co_await std::move(aw)); },
        boost::asio::detached);
  };
  spawn(p1, "/one");
  spawn(p2, "/two");
  auto r1 = corvane_testing::get_within(f1);
  auto r2 = corvane_testing::get_within(f2);
  // Both requests were sent, so both downloads got past the early check for an existing file. The
  // loser must have been stopped when it put its file in place.
  ASSERT_EQ(seen.load(), 2);
  EXPECT_NE(r1.ok(), r2.ok());
  const auto& lost = r1.ok() ? r2 : r1;
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message(), "file already exists: " + target.string());
  EXPECT_EQ(corvane_testing::read_file(target), r1.ok() ? "/one" : "/two");
  // The loser has also removed its temporary file.
  EXPECT_EQ(names(tmp_.path()), std::vector<std::string>{"race"});
}

TEST_F(Download, UrlRulesAndTransportFailures) {
  struct Case {
    std::string url;
    bool local;
    std::string error;
  };
  // Answers only once the test is over: the timeout is the only way out.
  std::mutex m;
  std::condition_variable cv;
  bool over = false;
  HttpPeer slow([&](const PeerRequest&) {
    std::unique_lock lk(m);
    cv.wait_for(lk, 60s, [&] { return over; });
    return PeerReply{200, {}, "late"};
  });
  // Declared after `slow` and so destroyed before it, also when an ASSERT returns early. The
  // waiting handler is let go before its peer is torn down; without this it could sit out its 60
  // s.
  struct Release {
    std::mutex& m;
    std::condition_variable& cv;
    bool& over;
    ~Release() {
      std::lock_guard lk(m);
      over = true;
      cv.notify_all();
    }
  } release{m, cv, over};
  // A port nothing listens on.
  std::uint16_t closed = [] {
    // The peer is given a port and gives it up again when the lambda returns, so a later
    // connection there is refused.
    HttpPeer gone([](const PeerRequest&) { return PeerReply{}; });
    return gone.port();
  }();
  // An unparsable URL has its own message; wrong scheme, user info and fragment share one. The
  // last row passes the rules, as a local caller may use plain http to this machine, and so gets
  // as far as a failed connection.
  const Case cases[] = {
      {"not a url", true, "invalid download URL"},
      {"http://10.0.0.1/f", true, "expected an HTTPS download URL"},
      {"http://example.com/f", true, "expected an HTTPS download URL"},
      {"https://user@example.com/f", true, "expected an HTTPS download URL"},
      {"https://u:p@example.com/f", true, "expected an HTTPS download URL"},
      {"https://example.com/f#frag", true, "expected an HTTPS download URL"},
      {"ftp://localhost/f", true, "expected an HTTPS download URL"},
      // Plain http to this machine is for its own clients, never for a hub.
      {slow.base() + "/f", false, "expected an HTTPS download URL"},
      {"http://localhost:" + std::to_string(closed) + "/f", false, "expected an HTTPS download URL"},
      {"http://[::1]:" + std::to_string(closed) + "/f", false, "expected an HTTPS download URL"},
      {"http://127.0.0.1:" + std::to_string(closed) + "/f", true, "download could not connect"},
  };
  for (const auto& c : cases) {
    FileDownload d;
    d.url = c.url;
    auto r = get(d, tmp_.path() / "u", c.local);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().message(), c.error) << c.url;
  }
  // The `slow` row was refused although a peer was listening there, so the rule was applied before
  // anything was sent.
  EXPECT_EQ(slow.requests().size(), 0u);

  FileDownload d = at(slow);
  // 200 ms against a handler that waits up to 60 s, so the error cannot come from the peer's
  // answer.
  d.timeout_ms = 200;
  auto r = get(d, tmp_.path() / "t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "download timed out");
  EXPECT_FALSE(fs::exists(tmp_.path() / "t"));
}

TEST_F(Download, HubsFetchOverHttps) {
  TestCa ca(tmp_.path());
  // OpenSSL's default trust paths honour this variable, so the peer's certificate verifies against
  // the test CA. It has to be set before the download loads its trusted roots.
  corvane_testing::ScopedEnv trust("SSL_CERT_FILE", ca.ca_file.string());
  HttpPeer peer([](const PeerRequest&) { return PeerReply{200, {}, "secure"}; }, &ca);
  // Called as a hub: an address on this machine is fine for a hub as long as the URL is https.
  auto r = get(at(peer), tmp_.path() / "s", false);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(corvane_testing::read_file(tmp_.path() / "s"), "secure");
}

// Transfers run on threads of their own; past the cap they wait their turn
// instead of starting more threads.
TEST_F(Download, ConcurrentTransfersAreCapped) {
  // Three more than may run at once, so some have to wait whatever the cap is.
  constexpr std::size_t kCalls = runner::machine::http::kMaxTransfers + 3;
  std::mutex m;
  std::condition_variable cv;
  // Guarded by `m`, like `release`. `most` keeps the peak, which a look at `in_flight` from
  // outside could miss.
  std::size_t in_flight = 0, most = 0;
  bool release = false;
  HttpPeer peer([&](const PeerRequest&) {
    std::unique_lock lk(m);
    most = std::max(most, ++in_flight);
    // Waiting gives up the mutex, so the other handlers can come in and be counted.
    cv.wait_for(lk, 20s, [&] { return release; });
    --in_flight;
    return PeerReply{200, {}, "x"};
  });
  std::vector<std::future<base::Result<json>>> done;
  for (std::size_t i = 0; i < kCalls; ++i) {
    auto p = std::make_shared<std::promise<base::Result<json>>>();
    done.push_back(p->get_future());
    FileDownload d = at(peer);
    boost::asio::co_spawn(
        rt_.io(),
        [p, aw = runner::machine::download::download_file(d, tmp_.path() / std::to_string(i), true)]() mutable
        -> boost::asio::awaitable<void> { p->set_value(co_await std::move(aw)); },
        boost::asio::detached);
  }
  auto count = [&] {
    std::lock_guard lk(m);
    return in_flight;
  };
  // The cap's worth at the peer and the rest parked for a slot: nothing more can start.
  ASSERT_TRUE(corvane_testing::eventually([&] {
    // Both halves are needed: a full peer alone could also mean that the remaining calls had not
    // been started yet.
    return count() == runner::machine::http::kMaxTransfers &&
           runner::machine::http::transfer_slots().waiters() == kCalls - runner::machine::http::kMaxTransfers;
  })) << count() << " at the peer, " << runner::machine::http::transfer_slots().waiters() << " waiting";
  EXPECT_EQ(count(), runner::machine::http::kMaxTransfers);
  {
    std::lock_guard lk(m);
    // Stays true, so the downloads that get a slot later are answered at once.
    release = true;
  }
  cv.notify_all();
  for (auto& f : done) EXPECT_TRUE(corvane_testing::get_within(f).ok());
  // Read without the lock: every download has finished by now, so no handler is left to change it.
  EXPECT_EQ(most, runner::machine::http::kMaxTransfers);
}

TEST_F(Download, LimitsAreCheckedBeforeAnything) {
  struct Case {
    std::optional<std::uint64_t> max_bytes, timeout_ms;
    std::string error;
  };
  // The values lie just outside either end of each range; 419,430,400 bytes are 400 MiB.
  const Case cases[] = {
      {0, {}, "max_bytes must be 1..=419430400"},
      {419430401, {}, "max_bytes must be 1..=419430400"},
      {{}, 0, "timeout_ms must be 1..=300000"},
      {{}, 300001, "timeout_ms must be 1..=300000"},
  };
  for (const auto& c : cases) {
    FileDownload d;
    d.url = "https://example.com/f";
    d.max_bytes = c.max_bytes;
    d.timeout_ms = c.timeout_ms;
    // The parent directory does not exist, and the check at the end shows that the refused calls
    // did not create it.
    auto r = get(d, tmp_.path() / "missing/f");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  FileDownload bad;
  bad.url = "https://example.com/f";
  // A newline would end the header and start another one. The value is refused rather than
  // trimmed.
  bad.headers = {{"X-A", "a\nb"}};
  EXPECT_EQ(get(bad, tmp_.path() / "f").error().message(), "invalid download header value");
  bad.headers = {{"X A", "a"}};
  EXPECT_EQ(get(bad, tmp_.path() / "f").error().message(), "invalid download header name");
  EXPECT_FALSE(fs::exists(tmp_.path() / "missing"));
}

}  // namespace
