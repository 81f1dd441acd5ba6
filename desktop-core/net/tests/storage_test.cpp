// Storage transfers against the fake's storage origin: the upload PUT and its
// errors, the fetch with ranges and its refusals, stalls, remembered URLs and
// the upload runner.
#include "desktop-core/net/storage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/desktop/io_runtime.h"
#include "testing/fake_api/fake_api.h"
#include "testing/support/support.h"

namespace desktop_core::net::storage {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// Member order matters here: the directory exists before the fake that lives inside it, and goes
// after it. Each test gets its own fake, so scripted answers and logged requests never carry over
// from one test to another.
class StorageTest : public ::testing::Test, protected desktop_fakes::IoRuntime {
 protected:
  // Stops the runtime while api_ and pool_ still exist: members are destroyed after this body, and
  // the IoRuntime base only after them, so an operation still running could otherwise use a
  // destroyed member.
  ~StorageTest() override { stop(); }
  // Large uploads get a minute.
  template <typename T>
  T run(asio::awaitable<T> op) {
    // The base must be named: this run hides the inherited one, so an unqualified call with a time
    // limit would not compile.
    return IoRuntime::run(std::move(op), 60s);
  }
  // Makes a new client on each call, so tests share no connection unless they keep the pointer. By
  // default it trusts the fake's CA, refuses plain http even to loopback and follows no redirect.
  std::shared_ptr<http::Client> client(bool loopback_http = false, int redirects = 0) {
    http::ClientOptions o;
    o.extra_ca_file = api_.ca_file();
    o.https_only = true;
    o.allow_loopback_http = loopback_http;
    o.max_redirects = redirects;
    return http::Client::make(io_.get_executor(), o);
  }
  // Builds the part of a slot answer that upload_file is given here. With no origin it points at
  // the https storage origin: slot("u1") ends in /upload/u1 there.
  json slot(const std::string& id, const std::string& origin = "") {
    return {{"id", id}, {"upload_url", (origin.empty() ? api_.storage_origin() : origin) + "/upload/" + id}};
  }

  corvane_testing::TempDir dir_{"storage"};
  corvane_testing::FakeApi api_{dir_.path() / "fake"};
  std::shared_ptr<base::async::BlockingPool> pool_ = std::make_shared<base::async::BlockingPool>(2);
};

TEST_F(StorageTest, UploadSendsOnlyTypeAndLengthAndStreamsFiles) {
  std::string big(300000, 'b');
  auto path = dir_.write("a.bin", big);
  // With no media type given, the upload falls back to application/octet-stream, as the state
  // check below expects.
  Attachment from_disk{"", path, ""};
  auto r = run(upload_file(client(), pool_, from_disk, slot("upl_disk")));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  Attachment in_memory{"text/plain", std::nullopt, "hello"};
  ASSERT_TRUE(run(upload_file(client(), pool_, in_memory, slot("upl_mem"))).ok());
  json state = api_.control({{"op", "state"}});
  EXPECT_EQ(state["uploads"]["upl_disk"]["len"], big.size());
  EXPECT_EQ(state["uploads"]["upl_disk"]["content_type"], "application/octet-stream");
  EXPECT_EQ(state["uploads"]["upl_mem"]["len"], 5);
  auto seen = api_.requests_to("/upload/upl_mem", "storage");
  ASSERT_EQ(seen.size(), 1u);
  std::set<std::string> names;
  // Names that start with a colon are HTTP/2 pseudo-headers, not headers the client chose to send,
  // so they are left out of the comparison. The set must match exactly: one extra header, such as
  // a user agent, fails the test.
  for (auto& [k, v] : seen[0]["headers"].items())
    if (k[0] != ':') names.insert(k);
  EXPECT_EQ(names, (std::set<std::string>{"content-type", "content-length"}));
}

TEST_F(StorageTest, UploadFailures) {
  struct Case {
    const char* name;
    Attachment file;
    json slot;
    // Unset, the fake gets no scripted answer for this slot.
    std::optional<json> answer;
    std::string code;
    // Empty means the message is not compared, only the code.
    std::string message;
  };
  std::filesystem::create_directories(dir_.path() / "adir");
  std::vector<Case> cases = {
      {"no url", {"text/plain", std::nullopt, "x"}, json{{"id", "a"}}, std::nullopt, "upload_slot_missing", "the server gave no upload address"},
      {"directory", {"text/plain", dir_.path() / "adir", ""}, slot("u1"), std::nullopt, "file_unreadable", "not a regular file"},
      {"forbidden", {"text/plain", std::nullopt, "x"}, slot("u2"), json{{"status", 403}}, "storage_forbidden", "storage refused the upload (403)"},
      {"other status", {"text/plain", std::nullopt, "x"}, slot("u3"), json{{"status", 507}}, "upload_failed", "storage returned HTTP 507"},
      {"plain http", {"text/plain", std::nullopt, "x"}, slot("u4", api_.storage_http_origin()), std::nullopt, "desktop_offline", ""},
      // A type that would be two header lines never reaches a header.
      {"not a media type", {"text/plain\r\nX-Injected: yes", std::nullopt, "x"}, slot("u5"), std::nullopt,
       "invalid_mime_type", "the file's media type is not one a header can carry"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) api_.respond("PUT", "/upload/" + c.slot["id"].get<std::string>(), *c.answer, 1, "storage");
    auto r = run(upload_file(client(), pool_, c.file, c.slot));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // The error code alone does not prove the refusal, since a stalled connection also ends as
  // desktop_offline. The empty request log shows that nothing was sent over plain http.
  EXPECT_TRUE(api_.requests_to("/upload/u4", "storage_http").empty());
}

// The two calls show both shapes of an answer: without a range the small body is already read into
// answer.body, with a range the body stays unset and the caller reads answer.stream.
TEST_F(StorageTest, FetchReadsSmallBodiesAndStreamsRanges) {
  api_.put_blob("f.txt", "0123456789", "text/plain");
  auto whole = run(fetch_from_storage(client(), api_.storage_origin() + "/blob/f.txt", std::nullopt));
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  EXPECT_EQ(whole->answer.status, 200);
  EXPECT_EQ(whole->answer.body, "0123456789");
  EXPECT_EQ(whole->answer.content_length, 10u);
  // Both ends of a byte range are included, so 2-4 is three bytes, "234", of the ten.
  auto part = run(fetch_from_storage(client(), api_.storage_origin() + "/blob/f.txt", std::string("bytes=2-4")));
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part->answer.status, 206);
  EXPECT_EQ(part->answer.content_range, "bytes 2-4/10");
  EXPECT_FALSE(part->answer.body);
  ASSERT_TRUE(part->answer.stream);
  auto streamed = run(part->answer.stream->read_all(100));
  EXPECT_EQ(streamed.value(), "234");
}

TEST_F(StorageTest, FetchRefusals) {
  api_.put_blob("f.txt", "0123456789", "text/plain");
  std::string url = api_.storage_origin() + "/blob/f.txt";
  // The line break would turn the range value into a second header.
  auto bad = run(fetch_from_storage(client(), url, std::string("bytes=0-1\r\nx-evil: 1")));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "storage_fetch_failed");
  // A control character that breaks no line is refused as well.
  auto ctl = run(fetch_from_storage(client(), url, std::string("bytes=0-1\x01")));
  ASSERT_FALSE(ctl.ok());
  EXPECT_EQ(ctl.error().code, "storage_fetch_failed");
  // Has to come before the fetches below, which do reach this path. Empty here means both bad
  // ranges were turned down before a request was made.
  EXPECT_TRUE(api_.requests_to("/blob/f.txt", "storage").empty());
  // The blob has ten bytes, so a range from 50 lies past its end and the server answers 416. That
  // becomes an error, unlike the 403 below.
  auto unsatisfiable = run(fetch_from_storage(client(), url, std::string("bytes=50-")));
  ASSERT_FALSE(unsatisfiable.ok());
  EXPECT_EQ(unsatisfiable.error().code, "storage_http_error");
  EXPECT_EQ(unsatisfiable.error().message, "storage returned HTTP 416");
  api_.respond("GET", "/blob/f.txt", {{"status", 403}}, 1, "storage");
  auto forbidden = run(fetch_from_storage(client(), url, std::nullopt));
  // A 403 is a successful result with the forbidden flag set, so a caller can tell a refused
  // address from a failed fetch.
  ASSERT_TRUE(forbidden.ok());
  EXPECT_TRUE(forbidden->forbidden);
  auto plain = run(fetch_from_storage(client(), api_.storage_http_origin() + "/blob/f.txt", std::nullopt));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().code, "storage_fetch_failed");
  // Same address as the refused fetch above; only the client's loopback option differs.
  auto allowed = run(fetch_from_storage(client(true), api_.storage_http_origin() + "/blob/f.txt", std::nullopt));
  ASSERT_TRUE(allowed.ok()) << allowed.error().to_string();
}

TEST_F(StorageTest, StalledTransfersEndInsteadOfHanging) {
  api_.respond("GET", "/blob/slow", {{"status", 200}, {"text", std::string(1000, 's')}, {"hang", false}, {"slow_bps", 1}}, 1, "storage");
  api_.respond("PUT", "/upload/slow", {{"hang", true}}, 1, "storage");
  Stall quick{1000, std::chrono::seconds(1)};
  auto start = std::chrono::steady_clock::now();
  // The range makes the fetch hand over a stream, so it succeeds once the headers are in. The
  // stall can only show when the body is read, which is why the failure is expected from read_all.
  auto got = run(fetch_from_storage(client(), api_.storage_origin() + "/blob/slow", std::string("bytes=0-"), quick));
  ASSERT_TRUE(got.ok());
  auto body = run(got->answer.stream->read_all(1 << 20));
  EXPECT_FALSE(body.ok());
  auto put = run(upload_file(client(), pool_, Attachment{"text/plain", std::nullopt, "x"}, slot("slow"), quick));
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().code, "desktop_offline");
  // Well under the 60 seconds that run allows, so it is the stall limit that must have ended both
  // transfers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// Returns the number on the first line of the process status that begins with `field`, or -1 when
// there is none. The field is passed with its colon; stol then skips the blanks before the number
// and stops at the unit after it.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return -1;
}

// A large file goes out in pieces: the process's peak resident size while it
// is sent stays far below the file's size (a body read whole, or a buffer
// kept per piece, would show here). The file is sparse, so it costs no disk.
TEST_F(StorageTest, LargeUploadStreamsWithinAMemoryBound) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine, so peak RSS says nothing here";
#endif
  constexpr off_t kSize = off_t{64} << 20;
  // In KiB, the unit of the status file: 16 MiB, a quarter of the file sent.
  constexpr long kBoundKib = 16 * 1024;
  auto path = dir_.path() / "big.bin";
  {
    // Creates the empty file and closes it at the end of the block; truncate only resizes a file
    // that exists.
    std::ofstream f(path, std::ios::binary);
  }
  ASSERT_EQ(::truncate(path.c_str(), kSize), 0);
  // Kept for both uploads, so that the cost of the first connection falls before the measurement.
  auto c = client();
  // A first small PUT opens the connection and sizes curl's buffers.
  ASSERT_TRUE(run(upload_file(c, pool_, Attachment{"text/plain", std::nullopt, "warm"}, slot("warm"))).ok());
  {
    // The block closes the stream, which flushes the write before the sizes are read.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the peak starts again from the current size
  }
  long before = status_kib("VmRSS:");
  // Catches the -1 of a missing field, which would distort the growth computed from it.
  ASSERT_GT(before, 0);
  auto r = run(upload_file(c, pool_, Attachment{"", path, ""}, slot("upl_big")));
  // Read straight after the upload, before the state query can raise the peak. A start of 40000
  // and a peak of 45000 give 5000 KiB, under the bound of 16384.
  long growth = status_kib("VmHWM:") - before;
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_LT(growth, kBoundKib) << "peak resident growth " << growth << " KiB";
  json state = api_.control({{"op", "state"}});
  EXPECT_EQ(state["uploads"]["upl_big"]["len"], static_cast<uint64_t>(kSize));
}

TEST(MediaUrls, EntriesServeUnder840SecondsAndOldOnesGoOnInsert) {
  MediaUrls urls;
  // Times are passed in, so the test covers a quarter of an hour without waiting.
  auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  urls.insert("acc:/api/app/files/a", "https://s/a", t0);
  EXPECT_EQ(urls.lookup("acc:/api/app/files/a", t0 + 839s), "https://s/a");
  EXPECT_EQ(urls.lookup("acc:/api/app/files/a", t0 + 840s), std::nullopt);
  urls.insert("acc:/api/app/files/b", "https://s/b", t0 + 100s);
  // The failed lookup at 840 s only hid the first entry: it is still counted, because this
  // insert's time makes it just 100 s old.
  EXPECT_EQ(urls.size(), 2u);
  urls.insert("acc:/api/app/files/c", "https://s/c", t0 + 845s);
  EXPECT_EQ(urls.size(), 2u);  // a dropped, b (745 s) kept
  EXPECT_EQ(urls.lookup("acc:/api/app/files/b", t0 + 845s), "https://s/b");
  urls.forget("acc:/api/app/files/b");
  EXPECT_EQ(urls.lookup("acc:/api/app/files/b", t0 + 845s), std::nullopt);
}

TEST_F(StorageTest, RunnerKeepsFourInFlightAndRenewsAForbiddenSlotOnce) {
  std::atomic<int> in_flight{0}, peak{0};
  std::atomic<int> renewals{0};
  std::vector<SlotResult> slots;
  for (int i = 0; i < 10; ++i) slots.push_back(SlotResult(json{{"id", "s" + std::to_string(i)}}));
  // A file without a slot: its error must come out at the same position, with no upload and no
  // renewal.
  slots[3] = SlotResult(upload_slot_missing());
  auto ex = io_.get_executor();
  UploadOne upload = [&, ex](size_t i, const json& slot) -> asio::awaitable<Result<void>> {
    int now = ++in_flight;
    int seen = peak.load();
    // Raises the peak to `now` unless another upload has stored a higher value. A failed exchange
    // reloads `seen`, so the condition is tested again with the current peak.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // Holds each upload open for a moment; without the wait none would overlap and the peak would
    // prove nothing.
    asio::steady_timer t(ex, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    --in_flight;
    std::string id = slot["id"];
    // s5 is refused once and its renewed slot works. s7 is refused again on its renewed slot,
    // which has to be final.
    if (id == "s5" || id == "s7" || id == "fresh7") co_return Error::with_category(ErrorCategory::kPermission, "storage_forbidden", "x", false);
    co_return ok();
  };
  RenewSlot renew = [&](size_t i) -> asio::awaitable<SlotResult> {
    ++renewals;
    co_return SlotResult(json{{"id", "fresh" + std::to_string(i)}});
  };
  auto out = run(upload_many(std::move(slots), upload, renew));
  ASSERT_EQ(out.size(), 10u);
  EXPECT_LE(peak.load(), 4);
  // At least two at once shows that the uploads really overlap, so the upper bound means
  // something.
  EXPECT_GE(peak.load(), 2);
  // One each for s5 and s7: neither the missing slot 3 nor the refused fresh7 asks for another.
  EXPECT_EQ(renewals.load(), 2);
  EXPECT_FALSE(out[3].ok());
  EXPECT_EQ(out[3].error().code, "upload_slot_missing");
  ASSERT_TRUE(out[5].ok());
  // The outcome carries the slot that was finally used, not the one first given.
  EXPECT_EQ((*out[5])["id"], "fresh5");
  ASSERT_FALSE(out[7].ok());
  EXPECT_EQ(out[7].error().code, "storage_forbidden");
  EXPECT_EQ((*out[0])["id"], "s0");
}

}  // namespace
}  // namespace desktop_core::net::storage
