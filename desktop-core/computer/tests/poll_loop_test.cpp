// The computer poller's waits on a virtual clock against the fake API: the
// back-off after failed polls, the long wait after an "incompatible" answer,
// and what cuts that wait short.
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop-core/computer/tests/account_fixture.h"

namespace desktop_core::computer::testing {
namespace {

const std::string kPoll = "/api/app/computer/poll";

class PollLoop : public VirtualAccount {
 protected:
  void start_poller() {
    base_sleepers_ = clock_->sleepers();
    state_ = std::make_shared<ComputerState>("inst_1", "1.2.3", home_.home, true);
    scope_->spawn(scope_->cancel_token().child(), poller::run(scope_, state_, port_->env()));
  }
  // The loop waits on the clock (the one sleeper it adds).
  void wait_quiet() { ASSERT_TRUE(clock_->wait_for_sleepers(base_sleepers_ + 1, 10s)) << clock_->sleepers(); }
  // Time moves to 1 ms short of `wait`: the loop still sleeps and sends
  // nothing; the last millisecond sends the next poll.
  void expect_wait(std::chrono::seconds wait) {
    wait_quiet();
    size_t before = requests_to(kPoll);
    clock_->advance(wait - 1ms);
    EXPECT_EQ(clock_->sleepers(), base_sleepers_ + 1) << "woke before " << wait.count() << " s";
    EXPECT_EQ(requests_to(kPoll), before);
    clock_->advance(1ms);
    ASSERT_TRUE(requests_reach(kPoll, before + 1)) << "no poll after " << wait.count() << " s";
  }

  size_t base_sleepers_ = 0;
  std::shared_ptr<ComputerState> state_;
};

TEST_F(PollLoop, FailedPollsBackOffAndAnAnswerResetsTheWait) {
  ASSERT_TRUE(scope_);
  fail("POST", kPoll, 400, "bad_request", 6);
  start_poller();
  ASSERT_TRUE(requests_reach(kPoll, 1));
  for (int wait : {1, 2, 4, 8, 15, 15}) {
    expect_wait(std::chrono::seconds(wait));
    if (HasFatalFailure()) return;
  }
  // The seventh poll is answered: online, and the long-poll that follows is held.
  ASSERT_TRUE(corvane_testing::eventually([&] { return state_->status().online; }, 10s, 2ms));
  ASSERT_TRUE(requests_reach(kPoll, 8));
  EXPECT_EQ(api_.control(json{{"op", "computer_state"}})["polls"].back()["immediate"], false);
  // The held poll ends with an answer, the next one fails: the wait is 1 s again.
  fail("POST", kPoll, 400, "bad_request", 1);
  api_.control(json{{"op", "computer_release"}});
  ASSERT_TRUE(requests_reach(kPoll, 9));
  EXPECT_TRUE(corvane_testing::eventually([&] { return !state_->status().online; }, 10s, 2ms));
  expect_wait(1s);
}

TEST_F(PollLoop, AnAnswerThatCannotBeReadWaitsOneSecondWhateverComes) {
  ASSERT_TRUE(scope_);
  api_.control(json{{"op", "computer_poll_raw"}, {"text", R"({"calls":[{"id":"a","tool":"read"}]})"}});
  start_poller();
  ASSERT_TRUE(requests_reach(kPoll, 1));
  wait_quiet();
  if (HasFatalFailure()) return;
  EXPECT_EQ(sink_->matching("computer poll decode failed: missing field `client_id`").size(), 1u);
  EXPECT_FALSE(state_->status().online);
  // Neither the app coming back nor a network change cuts this wait short.
  kernel_->publish_resumed();
  kernel_->power_changed(true);
  EXPECT_EQ(requests_to(kPoll), 1u);
  expect_wait(1s);
  EXPECT_TRUE(api_.control(json{{"op", "computer_state"}})["answers"].empty()) << "no call of that answer ran";
}

TEST_F(PollLoop, IncompatibleWaitsFiveMinutesUnlessSomethingChanges) {
  ASSERT_TRUE(scope_);
  // Made before anything is published, so it falls behind below.
  auto behind = scope_->bus().subscribe();
  fail("POST", kPoll, 400, "incompatible", 2);
  start_poller();
  ASSERT_TRUE(requests_reach(kPoll, 1));
  expect_wait(300s);
  if (HasFatalFailure()) return;

  // Each of these ends the wait at once, with no time passing. The resume
  // listener started by the one that fell behind stays: the network's return
  // comes before it, as that return also says "resumed", and a kick that came
  // a moment after the first poll would end the next wait too (a second poll,
  // which nothing scripted fails).
  struct Kick {
    const char* name;
    std::function<void()> fire;
  };
  const Kick kicks[] = {
      {"the machine sleeps", [&] { kernel_->power_changed(false); }},
      {"the machine wakes", [&] { kernel_->power_changed(true); }},
      {"the network comes back",
       [&] {
         kernel_->network_changed(false);
         kernel_->network_changed(true);
       }},
      {"a listener that fell behind",
       [&] {
         for (size_t i = 0; i < bus::Bus::kCapacity + 8; ++i)
           scope_->bus().publish("t", bus::LocalComputerChanged{"ws_x"});
         scope_->spawn(scope_->cancel_token().child(), poller::kick_on_resume(state_, std::move(behind)));
       }},
      {"the app comes back", [&] { kernel_->publish_resumed(); }},
  };
  for (const auto& k : kicks) {
    wait_quiet();
    fail("POST", kPoll, 400, "incompatible", 1);
    if (HasFatalFailure()) return;
    size_t before = requests_to(kPoll);
    clock_->advance(299s);
    EXPECT_EQ(requests_to(kPoll), before) << k.name;
    EXPECT_FALSE(state_->status().online) << k.name;
    k.fire();
    ASSERT_TRUE(requests_reach(kPoll, before + 1)) << k.name;
  }
  // Nothing more is scripted: once the wait is over the next poll is answered.
  wait_quiet();
  clock_->advance(300s);
  EXPECT_TRUE(corvane_testing::eventually([&] { return state_->status().online; }, 10s, 2ms));
}

// The scope closing just as a poll or a wait ends: the loop's cancellation,
// forwarded to the race it waits on, must not outlive that race. The kick
// and the cancellation come from one turn of the executor, a number of
// hand-offs apart, so that every step of the race's end meets a cancellation.
TEST_F(PollLoop, ClosingAsAPollOrAWaitEndsIsClean) {
  ASSERT_TRUE(scope_);
  struct Case {
    const char* name;
    bool failing;  // polls fail: the loop is in its back-off wait, not in a held poll
  };
  for (const Case c : {Case{"a held poll", false}, Case{"a back-off wait", true}}) {
    api_.control(json{{"op", "computer_release"}});
    if (c.failing) fail("POST", kPoll, 400, "bad_request", 0);
    for (int hops = 0; hops < 48; ++hops) {
      SCOPED_TRACE(::testing::Message() << c.name << ", cancelled " << hops << " hand-offs after the kick");
      auto state = std::make_shared<ComputerState>("inst_1", "1.2.3", home_.home, true);
      auto token = scope_->cancel_token().child();
      auto ended = std::make_shared<std::promise<void>>();
      size_t sleeping = clock_->sleepers(), polls = requests_to(kPoll);
      scope_->spawn(token, [](asio::awaitable<void> loop, std::shared_ptr<std::promise<void>> ended) -> asio::awaitable<void> {
        struct Note {
          std::shared_ptr<std::promise<void>> p;
          ~Note() { p->set_value(); }
        } note{std::move(ended)};
        co_await std::move(loop);
      }(poller::run(scope_, state, port_->env()), ended));
      if (c.failing) {
        ASSERT_TRUE(clock_->wait_for_sleepers(sleeping + 1, 10s));
      } else {
        // The first poll is answered at once, the second is held.
        ASSERT_TRUE(requests_reach(kPoll, polls + 2));
      }
      run([](std::shared_ptr<ComputerState> state, base::async::CancellationToken token, int hops) -> asio::awaitable<void> {
        state->kick.notify_all();
        for (int i = 0; i < hops; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        token.cancel();
      }(state, token, hops));
      corvane_testing::get_within(ended->get_future(), 10s, "the loop's end");
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace desktop_core::computer::testing
