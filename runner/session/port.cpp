/*
 * Adapts the session manager to the interface the daemon calls, and carries events the other way.
 * Requests pass through to the manager or to `call_method`; emitted envelopes reach the daemon
 * through a sink that the constructor registers and that publishes into the port's feed. The port
 * shares ownership of both the manager and the feed.
 */
#include "runner/session/port.h"

#include "runner/daemon/frames.h"
#include "runner/protocol/wire.h"
#include "runner/session/methods.h"

namespace runner::session {

namespace {

class ManagerPort final : public daemon::SessionsPort {
 public:
  explicit ManagerPort(std::shared_ptr<Manager> m) : m_(std::move(m)), feed_(std::make_shared<daemon::EventFeed>()) {
    std::weak_ptr<daemon::EventFeed> feed = feed_;
    // The sink holds the feed weakly because the manager may outlive the port: session runners
    // share it too. Once the feed is gone the sink does nothing; a strong pointer would keep the
    // feed alive as long as the manager.
    m_->add_sink([feed](const EventEnvelope& env) {
      auto f = feed.lock();
      if (!f) return;
      f->publish(daemon::feed_item(env));
    });
  }
  void load() override { m_->load(); }
  void persist() override { m_->persist(); }
  void set_cfg(const config::Config& cfg) override { m_->set_cfg(cfg); }
  boost::asio::awaitable<void> shutdown_all() override { co_await m_->shutdown_all(); }
  boost::asio::awaitable<nlohmann::json> gc(bool idle) override { co_return co_await m_->gc(idle); }
  std::shared_ptr<daemon::EventFeed> feed() override { return feed_; }
  std::optional<std::string> resolve(const std::string& ref) override { return m_->resolve(ref); }
  base::Result<std::string> resolve_for(const std::string& ref, const daemon::Origin& origin) override {
    return m_->resolve_for(ref, origin);
  }
  // Only `visible` depends on what the caller may see; `busy` and `live` cover every session. With
  // one busy local session and one busy session of hub A, hub A gets `busy` 2 and `busy_own` 1,
  // while a local caller's `busy_own` is not raised.
  Counts counts(const daemon::Origin& origin) override {
    Counts c;
    m_->each_record([&](const std::string&, const SessionMeta& s) {
      if (can_see(origin, s)) ++c.visible;
      if (!is_idle(s)) {
        ++c.busy;
        if (!origin.is_local() && s.origin == origin.url) ++c.busy_own;
      }
      if (s.live) ++c.live;
    });
    return c;
  }
  std::optional<base::Result<std::string>> list_text(const nlohmann::json& params,
                                                     const daemon::Origin& origin) override {
    auto q = read_list_query(params);
    // The Result is spelled out so a failure arrives as a filled optional holding an error; this
    // method never returns an empty one.
    if (!q) return base::Result<std::string>(std::move(q).error());
    std::string out;
    if (auto r = m_->list_text(origin, *q, out); !r) return base::Result<std::string>(std::move(r).error());
    return base::Result<std::string>(std::move(out));
  }
  std::optional<base::Result<std::string>> history_text(const daemon::HistoryQuery& q) override {
    std::string out;
    auto r = m_->history_text(q.session_id, q.after_seq, q.limit, q.page, out);
    if (!r) return base::Result<std::string>(std::move(r).error());
    return base::Result<std::string>(std::move(out));
  }
  boost::asio::awaitable<base::Result<nlohmann::json>> call(const std::string& method, const nlohmann::json& params,
                                                            const std::string& session_id,
                                                            const daemon::Origin& origin,
                                                            daemon::AfterReply& after) override {
    std::function<void()> a;
    auto r = co_await call_method(m_, method, params, session_id, origin, a);
    // Handed on only when set, so `after` stays as the daemon left it for other methods and for a
    // turn that failed to prepare.
    if (a) after = std::move(a);
    co_return r;
  }

 private:
  std::shared_ptr<Manager> m_;
  std::shared_ptr<daemon::EventFeed> feed_;
};

}  // namespace

// Each port made adds its own sink to the manager, and destroying the port does not remove it.
// Events emitted before this call do not reach the feed.
std::shared_ptr<daemon::SessionsPort> make_sessions_port(std::shared_ptr<Manager> mgr) {
  return std::make_shared<ManagerPort>(std::move(mgr));
}

}  // namespace runner::session
