#include "desktop-core/outbox/deliver.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/crypto.h"
#include "base/json/json.h"
#include "desktop-core/messages/hint_actions.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/messages/history.h"
#include "desktop-core/messages/local_facts.h"
#include "desktop-core/messages/send.h"
#include "desktop-core/kernel/path_segment.h"
#include "desktop-core/kernel/ports/services.h"
#include "desktop-core/kernel/request.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/messages/window_views.h"
#include "desktop-core/storage/account_store.h"
#include "desktop-core/kernel/model/stream_id.h"

namespace desktop_core::outbox {

namespace asio = boost::asio;
using nlohmann::json;
using outbox::OutboxEntry;

namespace {

constexpr std::string_view kTarget = "desktop_core::sync";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string surface_of(std::string_view conv) {
  if (starts_with(conv, "session:")) return "agent";
  if (starts_with(conv, "direct:")) return "dm";
  if (starts_with(conv, "thread:")) return "thread";
  return "group";
}

// An answer that never came (the connection failed or timed out), unlike any
// the server gave: the POST may still be stored.
bool unanswered(const Error& e) {
  return e.category == ErrorCategory::kNetwork && !e.http_status && e.code != "unexpected_redirect";
}

bool passing(const Error& e) {
  return e.retryable && (e.category == ErrorCategory::kNetwork || e.category == ErrorCategory::kInternal);
}

void changed(Delivery& d) {
  if (d.outbox_changed) d.outbox_changed();
}

void store_failed(const Delivery& d, const Error& e) {
  log(LogLevel::kWarn, kTarget, "the outbox of {} cannot keep a change: {}", d.conv_stream_id, e.to_string());
}

// Whether the outbox kept a change; when it did not, the delivery ends (the next one starts
// from what is stored). Called on a named result: GCC 12 mishandles a co_await's temporary
// passed on as an argument.
template <class T>
bool kept(const Delivery& d, const Result<T>& r) {
  if (!r) store_failed(d, r.error());
  return static_cast<bool>(r);
}

// A failed post the delivery moves past: the item is failed, the windows told. False when
// the outbox could not keep that.
asio::awaitable<bool> move_past(Delivery& d, const OutboxEntry& e, const Error& err, bool answered = false) {
  if (d.report) d.report(e, err);
  bool shown = d.shown && d.shown();
  auto r = co_await d.outbox->mark_failed(e.item.local_id, err, shown, answered);
  if (!kept(d, r)) co_return false;
  if (!shown && d.inbox_updated) d.inbox_updated();
  co_return true;
}

}  // namespace

std::chrono::milliseconds repeat_delay(int repeat) {
  return std::chrono::milliseconds(500) * (1 << std::clamp(repeat, 0, 4));
}

std::optional<std::string> answered_id(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("id");
  if (it != answer.end() && it->is_string()) return it->get<std::string>();
  auto m = answer.find("message");
  if (m != answer.end() && m->is_object()) {
    auto mid = m->find("id");
    if (mid != m->end() && mid->is_string()) return mid->get<std::string>();
  }
  return std::nullopt;
}

std::string failure_reason(const Error& e) {
  if (e.http_status) {
    uint16_t s = *e.http_status;
    if (s == 402 || s == 403) return "rejected";
    if (s == 404) return "not_found";
    if (s == 413) return "too_large";
    if (s == 429) return "rate_limited";
    if (s >= 400 && s <= 499) return "client_error";
    return "server_error";
  }
  if (e.code == "request_timeout") return "timeout";
  if (e.category == ErrorCategory::kInternal) return "decode";
  if (e.category == ErrorCategory::kNetwork) return "network";
  return "client_error";
}

json report_properties(const OutboxEntry& e, const std::string& workspace_id, const std::optional<Error>& error,
                       int64_t elapsed_ms) {
  json p = json::object();
  p["surface"] = surface_of(e.item.conv_stream_id);
  p["has_attachment"] = !e.item.attachment_ids.empty();
  p["attempt"] = e.attempts;
  p["workspace_id"] = workspace_id;
  if (!error) {
    p["has_voice_input"] = e.item.has_voice_input;
    p["ms"] = elapsed_ms;
    return p;
  }
  p["stage"] = "send";
  p["reason"] = failure_reason(*error);
  if (error->http_status) {
    p["status"] = *error->http_status;
    p["error_code"] = error->code;
  }
  return p;
}

asio::awaitable<Result<CheckResult>> check_send(Delivery& d, const OutboxEntry& entry) {
  auto page = co_await d.newest_page();
  if (!page) {
    log(LogLevel::kInfo, kTarget, "checking a send in {}: {}", d.conv_stream_id, page.error().to_string());
    co_return std::move(page).error();
  }
  auto claimed = co_await d.outbox->claim_delivered(entry.item.local_id, std::move(*page));
  if (!claimed) co_return std::move(claimed).error();
  co_return *claimed ? CheckResult::kFound : CheckResult::kNotFound;
}

asio::awaitable<Result<CheckResult>> check_in_doubt(Delivery& d, const OutboxEntry& entry,
                                                    std::optional<int64_t> posted_server_ms) {
  auto checked = co_await check_send(d, entry);
  if (!checked || *checked == CheckResult::kFound) co_return checked;
  if (!posted_server_ms || !d.server_now || !d.pause || d.post_limit.count() <= 0) co_return checked;
  // The server's estimate and its own stamps are a little apart: a margin past the limit.
  int64_t until = *posted_server_ms + d.post_limit.count() + kMatchSlackMs;
  int64_t wait = std::min<int64_t>(until - d.server_now(), d.post_limit.count() + kMatchSlackMs);
  if (wait <= 0) co_return checked;
  log(LogLevel::kInfo, kTarget, "a send in {} may still reach the server: looking again in {} ms", d.conv_stream_id,
      wait);
  co_await d.pause(std::chrono::milliseconds(wait));
  co_return co_await check_send(d, entry);
}

// The server holds a message once its POST is answered with its id: with no
// window on the conversation (where no follow-up runs to settle it) its
// "sent" item leaves now. A shown one stays until the window's page shows the
// message, so it never blinks out, and that page is read soon; sessions
// settle with their turn stream.
asio::awaitable<void> settle_answered(Delivery& d, const OutboxEntry& e, const std::optional<std::string>& id) {
  if (d.shown && d.shown()) {
    if (d.read_shown) d.read_shown();
    co_return;
  }
  if (!id) co_return;
  std::vector<outbox::PageMessage> stored;
  stored.push_back(outbox::PageMessage{*id, e.item.content, 0});
  auto r = co_await d.outbox->claim_delivered(e.item.local_id, std::move(stored));
  kept(d, r);
}

namespace {

// Kept before each POST leaves: a crash from here on is checked, not resent.
// False when the store cannot keep it (said in the log).
asio::awaitable<bool> note_post(Delivery& d, const OutboxEntry& e, std::optional<int64_t>& posted) {
  auto r = co_await d.outbox->note_post_started(e.item.local_id);
  if (!kept(d, r)) co_return false;
  if (d.server_now) posted = d.server_now();
  co_return true;
}

}  // namespace

asio::awaitable<void> run_delivery(Delivery d) {
  if (!d.outbox) co_return;
  {
    auto loaded = co_await d.outbox->load();
    if (!kept(d, loaded)) co_return;
  }
  for (;;) {
    auto next = d.outbox->next_to_send(d.conv_stream_id);
    if (!next) co_return;
    OutboxEntry e = std::move(*next);

    // An earlier POST may have reached the server: look before posting again.
    if (e.post_started) {
      auto checked = co_await check_in_doubt(d, e, e.posted_server_ms);
      if (checked && *checked == CheckResult::kFound) {
        changed(d);
        continue;
      }
      if (!checked && checked.error().category == ErrorCategory::kAuth) co_return;
      if (!checked && checked.error().category != ErrorCategory::kNotFound) {
        // The page could not be read (or the outbox could not keep the claim):
        // posting now might send it twice, so the item waits for a retry.
        if (!co_await move_past(d, e, checked.error())) co_return;
        changed(d);
        continue;
      }
    }

    auto request = co_await d.build(e);
    if (!request) {
      if (!co_await move_past(d, e, request.error())) co_return;
      changed(d);
      continue;
    }
    std::optional<int64_t> posted;
    if (!co_await note_post(d, e, posted)) co_return;
    auto answer = co_await d.post(*request);
    bool found = false;
    for (int repeat = 0; !answer && repeat < kPostRepeats && passing(answer.error()); ++repeat) {
      // Never a co_await in each arm of ?: (GCC destroys its temporaries twice).
      std::optional<int64_t> doubt = unanswered(answer.error()) ? posted : std::nullopt;
      auto checked = co_await check_in_doubt(d, e, doubt);
      if (checked && *checked == CheckResult::kFound) {
        found = true;
        break;
      }
      if (!checked && checked.error().category == ErrorCategory::kAuth) co_return;
      if (!checked && checked.error().category != ErrorCategory::kNotFound) break;
      if (d.pause) co_await d.pause(repeat_delay(repeat));
      if (!co_await note_post(d, e, posted)) co_return;
      answer = co_await d.post(*request);
    }
    if (found) {
      changed(d);
      continue;
    }

    if (answer) {
      auto id = answered_id(*answer);
      auto sent = co_await d.outbox->mark_sent(e.item.local_id, id);
      if (!kept(d, sent)) co_return;
      if (d.report) d.report(e, std::nullopt);
      bool session = starts_with(d.conv_stream_id, "session:");
      if (session && d.start_turn_stream) d.start_turn_stream(d.conv_stream_id.substr(8), e.attempt_started);
      if (!session) co_await settle_answered(d, e, id);
      changed(d);
      continue;
    }

    Error err = std::move(answer).error();
    bool session = starts_with(d.conv_stream_id, "session:");
    if (err.category == ErrorCategory::kAuth) co_return;  // stays "sending" for the next delivery, after sign-in
    if (err.category == ErrorCategory::kNotFound && !starts_with(err.code, "attachment_")) {
      // The conversation is gone: every unsent item fails, and stays for the user to see.
      if (d.report) d.report(e, err);
      bool shown = d.shown && d.shown();
      auto failed = co_await d.outbox->fail_conversation(d.conv_stream_id, err, shown);
      kept(d, failed);
      changed(d);
      if (d.inbox_updated) d.inbox_updated();
      co_return;
    }
    if (err.category == ErrorCategory::kNetwork || err.category == ErrorCategory::kInternal) {
      auto checked = co_await check_send(d, e);
      if (checked && *checked == CheckResult::kFound) {
        changed(d);
        continue;
      }
    }
    // A refused message to a session is not sent, whatever the credits say.
    if (!co_await move_past(d, e, err, !unanswered(err))) co_return;
    if (err.category == ErrorCategory::kQuota && session && d.refused_for_credits) d.refused_for_credits(err.code);
    changed(d);
  }
}

// ---- the account scope's delivery ----

void notify_outbox_changed(const std::shared_ptr<scope::AccountScope>& s, const std::string& conv) {
  s->emit_next([&](uint64_t rev) {
    return ui_events::UiEventItem::for_conversation(rev, conv, ui_events::UiEventKind::kOutboxChanged);
  });
}

void notify_inbox_updated(const std::shared_ptr<scope::AccountScope>& s, const std::string& workspace_id) {
  s->emit_next([&](uint64_t rev) { return ui_events::UiEventItem::inbox_updated(rev, workspace_id); });
}

std::shared_ptr<outbox::Outbox> account_outbox(const std::shared_ptr<scope::AccountScope>& s) {
  return s->state<outbox::Outbox>([&s]() {
    std::optional<storage::Store> store;
    if (auto* sq = dynamic_cast<storage::SqliteAccountStore*>(s->store().get())) store = sq->store();
    return std::make_shared<outbox::Outbox>(std::move(store), s->kernel()->deps.clock,
                                            s->state<net::ServerClock>());
  });
}

namespace {

asio::awaitable<Result<json>> api_call(std::shared_ptr<scope::AccountScope> s, ApiRequest req) {
  auto layer = s->kernel()->deps.requests;
  if (!layer) co_return Error::with_category(ErrorCategory::kNetwork, "offline", "no request layer", true);
  co_return co_await layer->send(s, req);
}

// The path of the conversation's newest page, with its query.
asio::awaitable<Result<ApiRequest>> newest_page_request(std::shared_ptr<scope::AccountScope> s,
                                                        std::shared_ptr<messages::LocalFacts> facts,
                                                        std::string workspace_id, std::string conv) {
  auto id = StreamId::parse(conv);
  if (!id) co_return Error::validation("invalid_conv", "unknown conversation `" + conv + "`");
  std::string kind(id->kind);
  std::string rest(id->rest);
  std::optional<ApiRequest> req;
  if (kind == "session") {
    auto seg = path_segment(rest);
    if (!seg) co_return std::move(seg).error();
    req = ApiRequest::get("/api/app/sessions/" + *seg + "/messages");
  } else if (kind == "group") {
    auto seg = path_segment(rest);
    if (!seg) co_return std::move(seg).error();
    req = ApiRequest::get("/api/app/views/group/" + *seg);
  } else if (kind == "thread" && id->second()) {
    auto seg = path_segment(std::string(id->first()));
    if (!seg) co_return std::move(seg).error();
    req = ApiRequest::get("/api/app/groups/" + *seg + "/messages");
    req->query.emplace_back("thread", std::string(*id->second()));
  } else if (kind == "direct") {
    auto peer = co_await messages::resolve_direct_peers(*facts, workspace_id, conv);
    if (!peer) co_return Error::validation("unknown_peer", "no peer for this conversation");
    auto seg = path_segment(*peer);
    if (!seg) co_return std::move(seg).error();
    req = ApiRequest::get("/api/app/direct-conversations/" + *seg + "/messages");
  } else {
    co_return Error::validation("invalid_conv", "unknown conversation `" + conv + "`");
  }
  req->workspace_id = workspace_id;
  co_return std::move(*req);
}

// A sent item that no read of the newest page shows (many went at once and
// pushed it out) settles by the time rule: a read once its grace has passed
// applies it, again while sent items are left.
asio::awaitable<void> read_after_grace(std::shared_ptr<scope::AccountScope> s, std::shared_ptr<outbox::Outbox> box,
                                       std::string workspace_id, std::string conv,
                                       std::shared_ptr<std::atomic<bool>> armed) {
  auto clock = s->kernel()->deps.clock;
  for (;;) {
    co_await clock->sleep(std::chrono::milliseconds(outbox::kSentGraceMs + 1000));
    if (!box->has_sent(conv)) {
      armed->store(false);
      // A send answered just now may have found the flag still set.
      if (!box->has_sent(conv) || armed->exchange(true)) co_return;
      continue;
    }
    messages::touch_conversation(s, workspace_id, conv, 1);
  }
}

}  // namespace

asio::awaitable<void> deliver_outbox(std::shared_ptr<scope::AccountScope> s, std::string workspace_id,
                                     std::string conv) {
  Delivery d;
  d.outbox = account_outbox(s);
  d.workspace_id = workspace_id;
  d.conv_stream_id = conv;
  auto facts = messages::scope_facts(s);
  d.build = [facts, workspace_id](const OutboxEntry& e) -> asio::awaitable<Result<PostRequest>> {
    auto r = co_await messages::message_request(e.item, *facts, workspace_id);
    if (!r) co_return std::move(r).error();
    co_return PostRequest{std::move(r->path), std::move(r->body)};
  };
  d.post = [s, workspace_id](PostRequest p) -> asio::awaitable<Result<json>> {
    auto req = ApiRequest::post(p.path);
    req.body = base::json::dump_compact(p.body);
    req.header("content-type", "application/json");
    req.workspace_id = workspace_id;
    co_return co_await api_call(s, std::move(req));
  };
  d.newest_page = [s, facts, workspace_id, conv]() -> asio::awaitable<Result<std::vector<outbox::PageMessage>>> {
    // The page a check reads is merged into the store like any page load, so the
    // windows show the message the check found.
    auto m = messages::network_messages(s);
    if (m) {
      auto own = co_await messages::merge_newest_for_check(std::move(*m), workspace_id, conv);
      if (!own) co_return std::move(own).error();
      std::vector<outbox::PageMessage> page;
      page.reserve(own->size());
      for (auto& o : *own) page.push_back(outbox::PageMessage{std::move(o.id), std::move(o.text), o.created_at_ms});
      co_return page;
    }
    auto req = co_await newest_page_request(s, facts, workspace_id, conv);
    if (!req) co_return std::move(req).error();
    auto answer = co_await api_call(s, std::move(*req));
    if (!answer) co_return std::move(answer).error();
    bool timeline = starts_with(conv, "session:") || starts_with(conv, "direct:");
    const json* list = nullptr;
    if (answer->is_object()) {
      auto it = answer->find("messages");
      if (it != answer->end() && it->is_object()) {  // the group view holds a page object
        auto inner = it->find("messages");
        if (inner != it->end()) list = &*inner;
      } else if (it != answer->end()) {
        list = &*it;
      }
    }
    if (!list) co_return std::vector<outbox::PageMessage>{};
    co_return outbox::page_messages(*list, timeline, s->user_id());
  };
  d.shown = [s, conv] { return messages::window_views(*s).shown_streams().count(conv) != 0; };
  auto grace_armed = std::make_shared<std::atomic<bool>>(false);
  d.read_shown = [s, workspace_id, conv, grace_armed, box = d.outbox] {
    messages::touch_conversation(s, workspace_id, conv, 1);
    if (!grace_armed->exchange(true)) s->spawn(s->cancel_token(), read_after_grace(s, box, workspace_id, conv, grace_armed));
  };
  d.outbox_changed = [s, conv] { notify_outbox_changed(s, conv); };
  d.inbox_updated = [s, workspace_id] { notify_inbox_updated(s, workspace_id); };
  auto clock = s->kernel()->deps.clock;
  d.report = [s, workspace_id, clock](const OutboxEntry& e, const std::optional<Error>& err) {
    auto telemetry = s->kernel()->deps.telemetry;
    if (!telemetry) return;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - e.attempt_started).count();
    telemetry->capture(err ? "message_send_failed" : "message_sent", report_properties(e, workspace_id, err, elapsed));
  };
  d.refused_for_credits = [s, workspace_id](std::string reason) {
    s->bus().publish(base::crypto::uuid_v4(), bus::SendRefusedForCredits{workspace_id, std::move(reason)});
  };
  d.pause = [clock](std::chrono::milliseconds ms) -> asio::awaitable<void> { co_await clock->sleep(ms); };
  d.server_now = [clock, server = s->state<net::ServerClock>()] {
    auto now = int64_t(clock->epoch_ms());
    return server ? server->to_server(now) : now;
  };
  d.post_limit = ApiRequest{}.timeout;
  d.start_turn_stream = [s, workspace_id](std::string session_id, base::Clock::TimePoint started) {
    messages::spawn_turn_stream(s, workspace_id, std::move(session_id), started);
  };
  co_await run_delivery(std::move(d));
}

}  // namespace desktop_core::outbox
