/*
 * Runs the outbox's two jobs for an account scope: delivering a conversation's queued messages,
 * and bringing the outbox in line when the account opens, returns from an absence or loses a
 * workspace. Settling changes the stored items first, then tells the interface or starts
 * deliveries for the conversations that still have something pending. A claim per conversation,
 * kept in the scope's task state, stops start_delivery from running two deliveries of one
 * conversation side by side. The remaining account tasks are passed on to another implementation
 * when there is one.
 */
#include "desktop-core/kernel/account_tasks.h"
#include "desktop-core/outbox/work.h"

#include <set>

#include <boost/asio/post.hpp>

#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/outbox/outbox.h"
#include "desktop-core/outbox/deliver.h"

namespace desktop_core::outbox {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "desktop_core::outbox";

// The set holds each conversation once, so three changed messages in one conversation give one
// notice.
void announce(const std::shared_ptr<scope::AccountScope>& s, const std::set<std::string>& convs) {
  for (const auto& c : convs) outbox::notify_outbox_changed(s, c);
}
}  // namespace

void start_delivery(const std::shared_ptr<scope::AccountScope>& s, std::string workspace_id,
                    const std::string& conv_stream_id) {
  // Claimed before anything is posted, so a second call that comes before the task has started
  // already finds the conversation taken.
  auto claim = scope::claim_key(scope::task_state(*s).in_flight_sends, conv_stream_id);
  if (!claim) return;  // running: it picks up what was queued
  auto ws = s->entered_workspace(workspace_id);
  // The lambda is gone when this function returns, so everything the task needs is a parameter and
  // lives in its frame. That includes the claim: it lasts as long as the frame, also when the task
  // is dropped before it ran.
  auto task = [](std::shared_ptr<scope::AccountScope> sc, std::string wid, std::string key,
                 scope::KeyClaim held) -> asio::awaitable<void> {
    co_await outbox::deliver_outbox(sc, wid, key);
    (void)held;
  };
  auto token = ws ? ws->cancel_token : s->cancel_token();
  // `workspace_id` is moved away here, so the workspace has to be looked up above.
  auto work = task(s, std::move(workspace_id), conv_stream_id, std::move(*claim));
  // Spawned from the executor, never inside the caller: a task that starts
  // deliveries before its first wait would re-enter the scope's task tracker.
  asio::post(s->kernel()->deps.ex, [s, token = std::move(token), work = std::move(work)]() mutable {
    s->spawn(token, std::move(work));
  });
}

// Delivers within the caller's own await and takes no claim here, unlike start_delivery.
asio::awaitable<void> OutboxWork::send_outbox(std::shared_ptr<scope::AccountScope> s, std::string workspace_id,
                                              std::string stream_key) {
  co_await outbox::deliver_outbox(std::move(s), std::move(workspace_id), std::move(stream_key));
}

asio::awaitable<void> OutboxWork::settle_outbox(std::shared_ptr<scope::AccountScope> s, ports::OutboxSettle why,
                                                std::optional<std::string> workspace_id) {
  auto box = outbox::account_outbox(s);
  // Collected before the change, because a cleared item can no longer name its conversation. With
  // a workspace given, only its items count: for `W`, an item of `X` is passed over.
  std::set<std::string> touched;
  for (const auto& i : box->list(std::nullopt))
    if (!workspace_id || i.workspace_id == *workspace_id) touched.insert(i.conv_stream_id);
  Result<void> done{};
  if (why == ports::OutboxSettle::kOpen) {
    done = co_await box->load();
  } else if (why == ports::OutboxSettle::kBriefAbsence) {
    auto due = co_await box->sweep_due(int64_t(s->kernel()->deps.clock->epoch_ms()));
    // Only the sweep's error matters here; its value is not used.
    if (!due) done = std::move(due).error();
  } else {
    done = co_await box->clear(workspace_id);
  }
  // After a failed change nothing is announced and no delivery starts.
  if (!done) {
    log(LogLevel::kWarn, kTarget, "settling the outbox failed: {}", done.error().to_string());
    co_return;
  }
  if (why == ports::OutboxSettle::kOpen) {
    for (const auto& i : box->list(std::nullopt)) touched.insert(i.conv_stream_id);
  } else {
    announce(s, touched);
  }
  // A clear starts nothing again. For the other two reasons, start_delivery passes over a
  // conversation whose delivery is already running.
  if (why == ports::OutboxSettle::kOpen || why == ports::OutboxSettle::kBriefAbsence)
    for (const auto& p : box->pending_conversations()) start_delivery(s, p.first, p.second);
}

asio::awaitable<void> OutboxWork::prefetch_history(std::shared_ptr<scope::AccountScope> s, std::string workspace_id) {
  // The coroutine reads `others_` through `this` when it first runs, so this object has to be
  // alive until then. The same holds for the methods below.
  if (others_) co_await others_->prefetch_history(std::move(s), std::move(workspace_id));
}
asio::awaitable<void> OutboxWork::mark_read(std::shared_ptr<scope::AccountScope> s, std::vector<std::string> texts) {
  if (others_) co_await others_->mark_read(std::move(s), std::move(texts));
}
asio::awaitable<void> OutboxWork::set_preference(std::shared_ptr<scope::AccountScope> s, std::string workspace_id,
                                                 nlohmann::json body) {
  if (others_) co_await others_->set_preference(std::move(s), std::move(workspace_id), std::move(body));
}
asio::awaitable<void> OutboxWork::account_shell(std::shared_ptr<scope::AccountScope> s, bus::Receiver listener,
                                                base::async::WatchReceiver<uint64_t> read_state) {
  if (others_) co_await others_->account_shell(std::move(s), std::move(listener), std::move(read_state));
}
asio::awaitable<void> OutboxWork::react(std::shared_ptr<scope::AccountScope> s, std::array<std::string, 4> texts,
                                        std::string surface) {
  if (others_) co_await others_->react(std::move(s), std::move(texts), std::move(surface));
}
asio::awaitable<void> OutboxWork::upload(std::shared_ptr<KernelShared> kernel, std::shared_ptr<scope::AccountScope> s,
                                         std::shared_ptr<scope::StagedRegistry> area, std::string stream_key,
                                         std::string text, nlohmann::json value,
                                         std::vector<std::pair<std::string, StagedAttachment>> found) {
  if (others_)
    co_await others_->upload(std::move(kernel), std::move(s), std::move(area), std::move(stream_key), std::move(text),
                             std::move(value), std::move(found));
}
asio::awaitable<void> OutboxWork::evict_messages(std::shared_ptr<scope::AccountScope> s) {
  if (others_) co_await others_->evict_messages(std::move(s));
}
asio::awaitable<void> OutboxWork::message_topics(std::shared_ptr<scope::AccountScope> s, bus::Receiver listener) {
  if (others_) co_await others_->message_topics(std::move(s), std::move(listener));
}

}  // namespace desktop_core::outbox
