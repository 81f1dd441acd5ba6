#include "desktop-core/kernel/forwarder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "base/async/task.h"
#include "nlohmann/json.hpp"
#include "testing/support/support.h"

namespace desktop_core::ui_events {
namespace {

using namespace std::chrono_literals;

class Recorder final : public UiListener {
 public:
  std::vector<std::string> texts;
  std::vector<ListenerAnswer> script;  // answers to give, in order; then kQueued
  ListenerAnswer deliver(std::string text) override {
    ListenerAnswer a = calls < script.size() ? script[calls] : ListenerAnswer::kQueued;
    ++calls;
    if (a == ListenerAnswer::kQueued) texts.push_back(std::move(text));
    return a;
  }
  size_t calls = 0;
  // "kind@rev" per delivered text, with the topic when asked.
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const auto& t : texts) {
      auto j = nlohmann::json::parse(t);
      std::string s = j["kind"].get<std::string>() + "@" + std::to_string(j["rev"].get<uint64_t>());
      if (j["kind"] == "resync_required") s += "/missed=" + std::to_string(j["payload"]["missed"].get<uint64_t>());
      out.push_back(s);
    }
    return out;
  }
};

struct Fixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  std::shared_ptr<UiRevisions> revs = std::make_shared<UiRevisions>();
  UiChannel channel;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  base::async::Task task;

  void start() { task = base::async::spawn(io.get_executor(), run_forwarder(channel.subscribe(), rec, revs, clock)); }
  void run() {
    io.restart();
    io.poll();
  }
  // Lets the open batch's 50 ms pass.
  void flush() {
    run();
    clock->advance(50ms);
    run();
  }
  void send(UiEventItem it) { channel.send(std::move(it)); }
  // Three items in one batch, with a queue that takes only the first (as scripted).
  void burst_into_a_full_queue() {
    start();
    run();
    send(UiEventItem::inbox_updated(2, "a"));
    send(UiEventItem::inbox_updated(3, "b"));
    send(UiEventItem::inbox_updated(4, "c"));
    flush();
    EXPECT_EQ(rec->summary(), std::vector<std::string>{"inbox_updated@2"});
  }
};

using Forwarder = Fixture;

TEST_F(Forwarder, KeepsTheNewestPerTopicAndKindInRevisionOrder) {
  start();
  run();
  send(UiEventItem::for_conversation(5, "c1", UiEventKind::kMessagesChanged));
  send(UiEventItem::for_conversation(9, "c2", UiEventKind::kMessagesChanged));
  send(UiEventItem::for_conversation(6, "c1", UiEventKind::kMessagesChanged));
  send(UiEventItem::for_conversation(4, "c1", UiEventKind::kOutboxChanged));  // same topic, other kind
  send(UiEventItem::for_conversation(7, "c1", UiEventKind::kMessagesChanged));
  send(UiEventItem::for_conversation(8, "c2", UiEventKind::kMessagesChanged));  // older than 9: dropped
  flush();
  EXPECT_EQ(rec->summary(), (std::vector<std::string>{"outbox_changed@4", "messages_changed@7", "messages_changed@9"}));
  EXPECT_EQ(rec->texts[1], R"({"rev":7,"topic":"conv:c1","kind":"messages_changed","payload":{"convStreamId":"c1"}})");
}

TEST_F(Forwarder, CoalescesManyStatesOfLongTopics) {
  // Topics too long for the small-string buffer: each replaced item frees its text.
  start();
  run();
  std::string stem(48, 'x');
  for (uint64_t i = 0; i < 500; ++i)
    send(UiEventItem::for_conversation(10 + i, stem + std::to_string(i % 10), UiEventKind::kMessagesChanged));
  flush();
  ASSERT_EQ(rec->texts.size(), 10u);
  auto s = rec->summary();
  for (uint64_t k = 0; k < 10; ++k) EXPECT_EQ(s[k], "messages_changed@" + std::to_string(500 + k));
}

TEST_F(Forwarder, BatchesCloseFiftyMillisecondsAfterTheirFirstItem) {
  start();
  run();
  send(UiEventItem::badge_changed(2, 1));
  run();
  clock->advance(40ms);
  send(UiEventItem::badge_changed(3, 2));  // same batch: replaces rev 2
  run();
  clock->advance(10ms);
  run();
  EXPECT_EQ(rec->summary(), std::vector<std::string>{"badge_changed@3"});
  clock->advance(10ms);
  send(UiEventItem::badge_changed(4, 3));  // 60 ms after the first: a batch of its own
  flush();
  EXPECT_EQ(rec->summary(), (std::vector<std::string>{"badge_changed@3", "badge_changed@4"}));
}

TEST_F(Forwarder, LostItemsLeadTheNextBatchWithResync) {
  revs->next_rev();  // current revision 2
  start();
  run();
  for (uint64_t i = 0; i < 600; ++i) send(UiEventItem::list_changed(10 + i, "p" + std::to_string(i)));
  run();  // a full batch goes at once: the lag notice and 511 items
  ASSERT_EQ(rec->texts.size(), 512u);
  EXPECT_EQ(rec->summary().front(), "resync_required@2/missed=88");
  EXPECT_EQ(rec->summary().back(), "list_changed@608");
  flush();
  ASSERT_EQ(rec->texts.size(), 513u);
  EXPECT_EQ(rec->summary().back(), "list_changed@609");
}

TEST_F(Forwarder, AFullListenerQueueCountsItsLossesAsMissed) {
  rec->script = {ListenerAnswer::kQueued, ListenerAnswer::kFull, ListenerAnswer::kFull};
  burst_into_a_full_queue();
  send(UiEventItem::inbox_updated(5, "d"));
  flush();
  EXPECT_EQ(rec->summary(),
            (std::vector<std::string>{"inbox_updated@2", "resync_required@1/missed=2", "inbox_updated@5"}));
}

TEST_F(Forwarder, LossesAtTheEndOfABurstAreToldWithoutWaitingForAnotherEvent) {
  // The last batch of a burst meets a full queue, and the first lone notice too.
  rec->script = {ListenerAnswer::kQueued, ListenerAnswer::kFull, ListenerAnswer::kFull, ListenerAnswer::kFull};
  burst_into_a_full_queue();
  flush();  // a window with no event: the notice is offered alone, and refused
  EXPECT_EQ(rec->calls, 4u);
  EXPECT_EQ(rec->summary(), std::vector<std::string>{"inbox_updated@2"});
  flush();
  EXPECT_EQ(rec->summary(), (std::vector<std::string>{"inbox_updated@2", "resync_required@1/missed=2"}));
  flush();  // told once: nothing more is offered
  EXPECT_EQ(rec->calls, 5u);
  send(UiEventItem::inbox_updated(5, "d"));
  flush();
  EXPECT_EQ(rec->summary(),
            (std::vector<std::string>{"inbox_updated@2", "resync_required@1/missed=2", "inbox_updated@5"}));
}

TEST_F(Forwarder, DropsItemsOfAScopeThatClosedBeforeDelivery) {
  revs->generation_counter() = 1;
  start();
  run();
  auto scoped = UiEventItem::inbox_updated(2, "w");
  scoped.generation = 1;
  send(scoped);
  revs->generation_counter() = 2;  // the scope closed while the item waited in the batch
  send(UiEventItem::auth_state_changed(3, "signed_out"));  // the kernel's own: generation 0
  flush();
  EXPECT_EQ(rec->summary(), std::vector<std::string>{"auth_state_changed@3"});
}

TEST_F(Forwarder, DeliversWhatItHoldsWhenTheChannelClosesThenEnds) {
  start();
  run();
  send(UiEventItem::auth_state_changed(2, "signed_out"));
  send(UiEventItem::badge_changed(3, 0));
  channel.close();
  run();
  EXPECT_TRUE(task.done());
  EXPECT_EQ(rec->summary(), (std::vector<std::string>{"auth_state_changed@2", "badge_changed@3"}));
}

TEST_F(Forwarder, AClosingListenerEndsTheForwarder) {
  rec->script = {ListenerAnswer::kClosing};
  start();
  run();
  send(UiEventItem::badge_changed(2, 0));
  send(UiEventItem::inbox_updated(3, "w"));
  flush();
  EXPECT_TRUE(task.done());
  EXPECT_EQ(rec->calls, 1u);
}

// Two senders of one counter: the first is held between taking its revision and
// building its item until the second has either sent (the order fault) or is
// waiting for the channel. Every receiver must see the revisions in order.
TEST(UiChannelOrder, ASenderHeldAfterTakingItsRevisionIsNotOvertaken) {
  UiChannel channel;
  auto rx = channel.subscribe();
  std::atomic<uint64_t> counter{5};
  std::atomic<bool> second_sent{false};
  std::promise<void> first_has_rev;
  std::thread first([&] {
    channel.send_next(counter, [&](uint64_t rev) {
      first_has_rev.set_value();
      EXPECT_TRUE(corvane_testing::eventually([&] { return second_sent.load() || channel.senders_waiting() > 0; }));
      return UiEventItem::inbox_updated(rev, "first");
    });
  });
  first_has_rev.get_future().wait();
  std::thread second([&] {
    channel.send_next(counter, [](uint64_t rev) { return UiEventItem::inbox_updated(rev, "second"); });
    second_sent = true;
  });
  first.join();
  second.join();
  std::vector<std::pair<uint64_t, std::string>> got;
  while (auto r = rx.try_recv_or_closed()) {
    ASSERT_TRUE(r->value);
    const auto& item = **r->value;
    got.emplace_back(item.rev, std::string(item.topic));
  }
  using Seen = std::vector<std::pair<uint64_t, std::string>>;
  EXPECT_EQ(got, (Seen{{6, "inbox:first"}, {7, "inbox:second"}}));
  EXPECT_EQ(counter.load(), 7u);
}

}  // namespace
}  // namespace desktop_core::ui_events
