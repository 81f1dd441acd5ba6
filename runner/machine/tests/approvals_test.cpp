/*
 * Parks tool calls in an Approvals table, decides them and checks the grants that some decisions
 * leave behind. A call goes in through hold, which returns an id, and comes out through take with
 * a decision word; `allow_session` may also record a grant that granted looks up by origin,
 * session and key. Ages come from a virtual clock, so expiry is checked to the second without
 * sleeping. The last tests fill the tables past their limits, per caller, and race several threads
 * for one id.
 */
#include "runner/machine/approvals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace runner::machine::approvals {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// GoogleTest builds a new fixture for every test, so the counts start at zero and no grant carries
// over from one test to the next.
class ApprovalsTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>(1'700'000'000'000);
  // Must stay below `clock`: members are initialised in the order they are declared, and this one
  // takes a copy of that pointer. Advancing `clock` in a test therefore moves the table's time
  // too.
  Approvals ap{clock};
  Origin hub = Origin::hub("https://hub.example/m", false);
  Origin other_hub = Origin::hub("https://other.example/m", false);
  Origin local = Origin::local();

  // Shorthand for hold that returns just the id. The grant key is the tool name, so an
  // `allow_session` on a call parked here is found again under "exec" or "write". The default
  // origin is built anew, equal to `hub` in content but not the same object.
  std::string park(const Origin& o = Origin::hub("https://hub.example/m", false), std::string session = "s1",
                   std::string tool = "exec", json args = json{{"command", "rm -rf build"}}) {
    std::string key = tool;
    auto r = ap.hold(o, std::move(session), std::move(tool), std::move(key), std::move(args), "Run: rm -rf build");
    return r["approval_id"].get<std::string>();
  }
  // A success becomes "<ok>", so a comparison with an expected message fails readably instead of
  // asking a good result for its error.
  static std::string err(const base::Result<Taken>& r) { return r ? std::string("<ok>") : r.error().chain(); }
};

TEST_F(ApprovalsTest, HoldReplyDescribesTheParkedCall) {
  auto r = ap.hold(hub, "s1", "write", "write", json{{"path", "/tmp/a"}}, "Write /tmp/a (3 bytes)");
  ASSERT_TRUE(r.is_object());
  const std::string id = r["approval_id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(r["status"], "approval_required");
  EXPECT_EQ(r["title"], "Write /tmp/a (3 bytes)");
  EXPECT_EQ(r["tool"], "write");
  // The start time 1,700,000,000,000 ms plus ten minutes, 600,000 ms.
  EXPECT_EQ(r["expires_at"], 1'700'000'600'000ull);
  EXPECT_EQ(r["options"], json::array({"allow", "allow_session", "deny"}));
  // Keys come out in byte order, as every result object does.
  EXPECT_EQ(r.dump().substr(0, 14), "{\"approval_id\"");

  // An empty session has nothing to tie a grant to, so `allow_session` is not offered.
  auto no_session = ap.hold(hub, "", "write", "write", json::object(), "t");
  EXPECT_EQ(no_session["options"], json::array({"allow", "deny"}));
  EXPECT_NE(no_session["approval_id"], r["approval_id"]);

  // A wall clock before the epoch counts as 0: the expiry is 0 + 600,000, not 599,995. The count
  // of 3 below shows that the jump back dropped neither earlier call.
  clock->set_wall_ms(-5);
  EXPECT_EQ(ap.hold(hub, "s1", "exec", "exec", json::object(), "t")["expires_at"], 600'000u);
  EXPECT_EQ(ap.held_count(), 3u);
}

TEST_F(ApprovalsTest, AllowHandsBackTheCallOnce) {
  // The nested `_tavik` object has to come back with the rest, since the arguments are returned as
  // they were parked.
  json args = {{"command", "make"}, {"_tavik", {{"session", "s1"}}}};
  auto id = park(hub, "s1", "exec", args);
  auto r = ap.take(hub, id, "allow");
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(r->tool, "exec");
  EXPECT_EQ(r->arguments, args);
  // A used id gets the same answer as one that never existed, as the next check shows.
  EXPECT_EQ(err(ap.take(hub, id, "allow")), "no pending approval `" + id + "` (it may have expired)");
  EXPECT_EQ(err(ap.take(hub, "nope", "deny")), "no pending approval `nope` (it may have expired)");
  EXPECT_EQ(ap.grant_count(), 0u);  // plain "allow" grants nothing
}

TEST_F(ApprovalsTest, BadDecisionWordsLeaveTheCallParked) {
  auto id = park();
  // The word is matched byte for byte: case, blanks at either end and a trailing newline all make
  // it a different word.
  for (const char* word : {"Allow", "allow ", " allow", "ALLOW_SESSION", "", "denied", "allow\n"}) {
    EXPECT_EQ(err(ap.take(hub, id, word)), "decision must be allow, allow_session or deny") << word;
  }
  // Checked before the id: an unknown id with a bad word gets the word's error.
  EXPECT_EQ(err(ap.take(hub, "unknown", "yes")), "decision must be allow, allow_session or deny");
  EXPECT_TRUE(ap.take(hub, id, "allow"));
}

TEST_F(ApprovalsTest, OnlyTheParkingCallerCanDecide) {
  auto id = park(hub);
  auto local_id = park(local);
  // The last origin differs from the parking one by a trailing slash alone. URLs are compared as
  // given, so it is a different caller.
  for (const Origin& o : {other_hub, local, Origin::hub("https://hub.example/m/", false)}) {
    EXPECT_EQ(err(ap.take(o, id, "allow")), "no pending approval `" + id + "` (it may have expired)") << o.tag();
  }
  EXPECT_EQ(err(ap.take(hub, local_id, "allow")), "no pending approval `" + local_id + "` (it may have expired)");
  // A hub link whose URL is empty is still not the local caller.
  EXPECT_FALSE(ap.take(Origin::hub("", false), local_id, "allow"));
  // The five refused takes used up neither call, and the rightful callers can still decide below.
  EXPECT_EQ(ap.held_count(), 2u);
  EXPECT_TRUE(ap.take(hub, id, "allow"));
  EXPECT_TRUE(ap.take(local, local_id, "allow"));
}

TEST_F(ApprovalsTest, ParkedCallsExpireAfterTenMinutes) {
  auto young = park();
  auto old = park();
  clock->advance(599s);
  EXPECT_TRUE(ap.take(hub, young, "allow"));
  // Now exactly 600 s old: the limit itself already counts as expired. The first take reports that
  // and removes the entry, so the second finds nothing.
  clock->advance(1s);
  EXPECT_EQ(err(ap.take(hub, old, "allow")), "approval `" + old + "` expired; call the tool again");
  EXPECT_EQ(err(ap.take(hub, old, "allow")), "no pending approval `" + old + "` (it may have expired)");

  // A later hold sweeps out what has expired, just short of the limit stays.
  park();
  // The three calls are parked at 0, 300 and 600 s. The third hold finds the first at 600 s and
  // drops it, but keeps the second at 300 s, which leaves two.
  clock->advance(300s);
  park();
  clock->advance(300s);
  park();
  EXPECT_EQ(ap.held_count(), 2u);
  clock->advance(600s);
  ap.hold(hub, "s", "t", "t", json::object(), "t");
  EXPECT_EQ(ap.held_count(), 1u);
}

TEST_F(ApprovalsTest, DenialNamesTheCall) {
  auto titled = [](const std::string& tool, const json&) { return "Title of " + tool; };
  Approvals with_titles(clock, titled);
  // The rows pin where the denial gets its title: a string in `_tavik.title` first, then the
  // table's title function, then the bare tool name. A title of 7 or a `_tavik` that is no object
  // is passed over without an error, and arguments may even be an array.
  struct Case {
    const char* tool;
    json args;
    Approvals* table;
    const char* want;
  } cases[] = {
      {"computer_click", {{"app", "com.x"}, {"_tavik", {{"title", "Use X (com.x)"}}}}, &ap, "Use X (com.x)"},
      {"write", {{"_tavik", {{"title", "Carried"}}}}, &with_titles, "Carried"},
      {"write", {{"path", "/a"}, {"_tavik", {{"title", 7}}}}, &with_titles, "Title of write"},
      {"write", {{"path", "/a"}}, &with_titles, "Title of write"},
      {"computer_click", {{"_tavik", "not an object"}}, &ap, "computer_click"},
      {"exec", json::array({1, 2}), &ap, "exec"},
  };
  for (const auto& c : cases) {
    // The title given to hold is "ignored" on purpose: it must not turn up in the denial.
    auto id = c.table->hold(hub, "s1", c.tool, c.tool, c.args, "ignored")["approval_id"].get<std::string>();
    EXPECT_EQ(err(c.table->take(hub, id, "deny")), std::string("the person denied this: ") + c.want) << c.args;
    EXPECT_FALSE(c.table->take(hub, id, "allow")) << "a denied call is gone";
  }
  EXPECT_EQ(ap.grant_count() + with_titles.grant_count(), 0u);
}

TEST_F(ApprovalsTest, SessionGrantCoversOneLinkSessionAndKey) {
  EXPECT_FALSE(ap.granted(hub, "s1", "exec"));
  ASSERT_TRUE(ap.take(hub, park(hub, "s1", "exec"), "allow_session"));
  EXPECT_TRUE(ap.granted(hub, "s1", "exec"));
  EXPECT_FALSE(ap.granted(other_hub, "s1", "exec"));
  EXPECT_FALSE(ap.granted(local, "s1", "exec"));
  EXPECT_FALSE(ap.granted(hub, "s2", "exec"));
  EXPECT_FALSE(ap.granted(hub, "", "exec"));
  EXPECT_FALSE(ap.granted(hub, "s1", "write"));

  // Computer-use grants are per app through their key.
  auto id = ap.hold(hub, "s1", "computer_click", "computer:com.a", json::object(), "Use A (com.a)")["approval_id"];
  ASSERT_TRUE(ap.take(hub, id, "allow_session"));
  EXPECT_TRUE(ap.granted(hub, "s1", "computer:com.a"));
  EXPECT_FALSE(ap.granted(hub, "s1", "computer:com.b"));

  // With no session "allow_session" runs the call but records nothing.
  auto r = ap.take(hub, park(hub, ""), "allow_session");
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(r->tool, "exec");
  // The two grants are "exec" and "computer:com.a"; the call without a session added none.
  EXPECT_EQ(ap.grant_count(), 2u);
}

TEST_F(ApprovalsTest, GrantsLastAnHourFromTheirLastRenewal) {
  ASSERT_TRUE(ap.take(hub, park(), "allow_session"));
  clock->advance(3000s);
  EXPECT_TRUE(ap.granted(hub, "s1", "exec"));  // using it does not renew it
  ASSERT_TRUE(ap.take(hub, park(), "allow_session"));
  clock->advance(500s);
  EXPECT_TRUE(ap.granted(hub, "s1", "exec"));  // 3,500 s after the first grant
  // 500 + 3,099 puts this 3,599 s after the renewal, one second inside the hour, and 6,599 s after
  // the first grant, which alone would have run out long ago.
  clock->advance(3099s);
  EXPECT_TRUE(ap.granted(hub, "s1", "exec"));
  clock->advance(1s);
  EXPECT_FALSE(ap.granted(hub, "s1", "exec"));
  EXPECT_EQ(ap.grant_count(), 0u);  // found too old, so removed
}

TEST_F(ApprovalsTest, FullTablesDropTheirOldestEntry) {
  std::vector<std::string> ids;
  // With equal times the order of parking has to break the tie: the 65th call pushes out ids[0]
  // while ids[1] stays.
  for (int i = 0; i < 64; ++i) ids.push_back(park());  // all at the same instant
  EXPECT_EQ(ap.held_count(), 64u);
  auto newest = park();
  EXPECT_EQ(ap.held_count(), 64u);
  EXPECT_EQ(err(ap.take(hub, ids[0], "allow")), "no pending approval `" + ids[0] + "` (it may have expired)");
  EXPECT_TRUE(ap.take(hub, ids[1], "allow"));
  EXPECT_TRUE(ap.take(hub, newest, "allow"));

  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(ap.take(hub, park(hub, "s" + std::to_string(i)), "allow_session"));
  EXPECT_EQ(ap.grant_count(), 1024u);
  // Grant number 1,025 takes the place of "s0", the oldest, so the count stays at 1,024.
  ASSERT_TRUE(ap.take(hub, park(hub, "extra"), "allow_session"));
  EXPECT_EQ(ap.grant_count(), 1024u);
  EXPECT_FALSE(ap.granted(hub, "s0", "exec"));
  EXPECT_TRUE(ap.granted(hub, "s1", "exec"));
  EXPECT_TRUE(ap.granted(hub, "extra", "exec"));
  // Even renewing a present key makes room first.
  ASSERT_TRUE(ap.take(hub, park(hub, "extra"), "allow_session"));
  // "s1" was dropped to make room, then "extra" was overwritten in place: 1,024 - 1 = 1,023.
  EXPECT_EQ(ap.grant_count(), 1023u);
  EXPECT_FALSE(ap.granted(hub, "s1", "exec"));
}

// A hub that fills its share pushes out only its own entries: the person's
// waiting call and another hub's grant stay.
TEST_F(ApprovalsTest, ACallerFillingItsShareDropsOnlyItsOwnEntries) {
  auto mine = park(local, "mine");
  ASSERT_TRUE(ap.take(other_hub, park(other_hub, "theirs"), "allow_session"));
  // Makes the two entries above the oldest in the table, so dropping the oldest regardless of
  // caller would hit them first.
  clock->advance(1s);
  // The `<=` parks one call more than the share, and the next loop does the same for grants.
  for (std::size_t i = 0; i <= Approvals::kMaxHeld; ++i) park(hub);
  for (std::size_t i = 0; i <= Approvals::kMaxGrants; ++i)
    ASSERT_TRUE(ap.take(hub, park(hub, "g" + std::to_string(i)), "allow_session"));
  EXPECT_TRUE(ap.granted(other_hub, "theirs", "exec"));
  EXPECT_TRUE(ap.take(local, mine, "allow")) << "the person's call was pushed out by a hub's";
  // The hub's full share plus the single grant of the other hub.
  EXPECT_EQ(ap.grant_count(), Approvals::kMaxGrants + 1);
}

// A hub parking large calls keeps at most its share of memory, from its own calls.
TEST_F(ApprovalsTest, ParkedCallsOfOneCallerKeepBoundedMemory) {
  // Three such contents alone come to the share, less at most two bytes of rounding; what is
  // counted besides the content tips them over. So two fit and a third does not.
  const std::string third(Approvals::kMaxHeldBytes / 3, 'a');
  auto theirs = park(other_hub, "theirs", "write", json{{"content", third}});
  std::vector<std::string> ids;
  for (int k = 0; k < 4; ++k) {
    clock->advance(1s);
    ids.push_back(park(hub, "s1", "write", json{{"content", third}}));
  }
  // Three of a third each (with their keys) are over the share: each new one pushed out the oldest.
  EXPECT_EQ(err(ap.take(hub, ids[0], "allow")).rfind("no pending approval", 0), 0u);
  EXPECT_EQ(err(ap.take(hub, ids[1], "allow")).rfind("no pending approval", 0), 0u);
  EXPECT_TRUE(ap.take(hub, ids[2], "allow"));
  EXPECT_TRUE(ap.take(hub, ids[3], "allow"));
  // This call is the oldest of them all, yet it counts against its own caller's share.
  EXPECT_TRUE(ap.take(other_hub, theirs, "allow"));
  // One call over the share alone is still kept, alone.
  auto big = park(hub, "s1", "write", json{{"content", std::string(Approvals::kMaxHeldBytes + 1, 'b')}});
  EXPECT_TRUE(ap.take(hub, big, "allow"));
}

TEST_F(ApprovalsTest, ConcurrentDecisionsOnOneCallGiveItOut) {
  for (int round = 0; round < 50; ++round) {
    auto id = park();
    std::atomic<int> won{0}, lost{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&, t] {
        // Odd threads allow and even ones allow for the session. Whichever comes first wins, and
        // the other three must find the id gone.
        auto r = ap.take(hub, id, t % 2 ? "allow" : "allow_session");
        (r ? won : lost)++;
        (void)ap.granted(hub, "s1", "exec");
        // Comes after the take, so no thread can push `id` out before somebody has claimed it. It
        // also keeps the table changing while others read it.
        park();
      });
    for (auto& t : ts) t.join();
    ASSERT_EQ(won.load(), 1);
    ASSERT_EQ(lost.load(), 3);
  }
  // 200 calls were parked by the threads and never decided, so the table ends up at its limit.
  EXPECT_EQ(ap.held_count(), 64u);
}

}  // namespace
}  // namespace runner::machine::approvals
