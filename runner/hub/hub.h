#pragma once
// The shared state of a self-hosted hub: the stored token and paired machines,
// the one-time pairing codes, the machines online now, the open browser pages,
// the requests relayed between them and the outboxes of HTTP machines.
//
// Free of Asio: the connections (server.cpp) hand in wakers, and every queue
// here is a bounded, thread-safe `TextQueue`. Each table has its own lock; the
// only nested orders are machines -> persisted and pending -> uis. Queues are
// pushed and closed with no hub lock held, since an HTTP machine's waker takes
// the outbox lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "runner/config/hub_file.h"
#include "runner/protocol/split.h"
#include "runner/protocol/wire.h"

namespace runner::hub {

// The text that ends a machine's connection: NUL and "close".
inline constexpr std::string_view kCloseInstruction{"\0close", 6};

// Caps on what one peer can make the hub hold.
struct Limits {
  std::size_t ui_queue = 4096;        // texts waiting for one page; a page over it is closed
  std::size_t ui_pending = 1024;      // requests of one page waiting for machines
  std::size_t machine_queue = 4096;   // texts waiting for one machine (socket or outbox)
  std::chrono::seconds machine_idle{75};  // a machine socket without a frame this long is closed
  // Per machine connection: room for the largest reply a machine may send (a
  // 100 MB file read is about 134 MB of base64) with a few others beside it.
  protocol::PartJoiner::Limits parts{192u << 20, 32, 120000};
};

// A bounded first-in-first-out queue of texts with one consumer. A push that
// finds it full closes it: the consumer falls behind for good, and its
// connection ends rather than the hub holding ever more for it.
class TextQueue {
 public:
  explicit TextQueue(std::size_t cap) : cap_(cap) {}
  // False when the queue was closed, or is closed now for being full.
  bool push(std::string text);
  std::optional<std::string> try_pop();
  bool closed() const;
  // Closed and nothing left to take.
  bool finished() const;
  void close();
  // Called with no lock held after every push and on close.
  void set_waker(std::function<void()> waker);

 private:
  void wake();
  mutable std::mutex mu_;
  // Taken from `head_` on; a queue holds no room until its first push, and gives
  // back what a burst made it grow to once it is empty.
  std::vector<std::string> items_;
  std::size_t head_ = 0;
  std::size_t cap_;
  bool closed_ = false;
  // Shared, so a push takes it without copying what it holds.
  std::shared_ptr<const std::function<void()>> waker_;
};

// A wake-up that is kept as one pending wake when nobody waits.
class Signal {
 public:
  void fire();
  // Registers `f` for the next firing; false (and `f` not kept) when a firing is pending.
  bool arm(uint64_t id, std::function<void()> f);
  void disarm(uint64_t id);
  // How many wait for the next firing.
  std::size_t waiting();

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::deque<std::pair<uint64_t, std::function<void()>>> waiters_;
};

struct MachineConn {
  // The record the pages are shown, as JSON text without "online": thousands of
  // machines are listed far more cheaply, and held in a fraction of the room,
  // than as trees of values.
  std::string info;
  std::string hostname;
  std::shared_ptr<TextQueue> tx;
  uint64_t generation = 0;
};

// A request forwarded from a page to a machine, by the id the machine got.
struct Pending {
  std::string request_id;
  std::string machine_id;
  uint64_t ui_id = 0;
  uint64_t generation = 0;  // of the connection the request was written to
};

struct Outbox {
  std::string hostname;
  std::deque<std::pair<uint64_t, std::string>> queue;
  base::Clock::TimePoint last_seen;
  std::shared_ptr<Signal> wake = std::make_shared<Signal>();
  std::map<std::string, uint64_t> session_seqs;
  uint64_t generation = 0;
  uint64_t last_seq = 0;
  uint64_t polls = 0;
};

struct Settings {
  std::optional<uint64_t> max_body;
  std::optional<std::string> public_url;   // trailing "/" already removed
  std::optional<std::filesystem::path> dist;
  std::optional<std::string> release_url;  // trailing "/" already removed; empty: none
  std::filesystem::path hub_file;          // where `hub.json` is saved
  Limits limits;
};

// Removes every trailing "/".
std::string strip_slashes(std::string s);

// What a poll finds in its machine's outbox.
struct PollTake {
  bool gone = false;  // no outbox (any more)
  std::vector<std::pair<uint64_t, std::string>> entries;
  std::shared_ptr<Signal> wake;
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  Hub(Settings settings, config::Persisted persisted, std::shared_ptr<base::Clock> clock);

  const Settings& settings() const { return settings_; }
  const std::string& token() const { return token_; }
  base::Clock& clock() const { return *clock_; }
  uint64_t draw() { return next_id_.fetch_add(1); }

  // Credentials.
  std::pair<std::string, uint64_t> new_code();
  bool take_code(const std::string& code);
  bool code_valid(const std::string& code);
  // The new token, or the save error (the record is then taken back).
  base::Result<std::string> issue_token(const std::string& machine_id);
  bool machine_token_ok(const std::string& machine_id, std::string_view token);
  // The hub's own token, byte for byte, compared in constant time.
  bool hub_token_ok(std::string_view token) const;
  // Writes `hub.json`; a failure is printed on standard error and returned.
  base::Result<void> save();
  config::Persisted persisted_copy();

  // Registry and relay.
  uint64_t machine_online(const protocol::MachineInfo& info, std::shared_ptr<TextQueue> tx, std::string_view transport);
  void machine_gone(const std::string& machine_id, uint64_t generation, const std::string& hostname);
  void relay(const std::string& machine_id, const protocol::WireMsg& msg);
  // A reply frame answered from its bytes when it has the form daemons write
  // (`{"type":"response","id":...}` in written form); false when it needs `relay`.
  bool relay_response_text(const std::string& machine_id, std::string_view frame);
  // The same for a frame of an HTTP machine, whose replies come each in one part;
  // false when it needs `http_message`.
  bool http_text(const std::string& machine_id, std::string_view frame);
  nlohmann::json machines_json();
  // The same list as JSON text, formed without a tree of values.
  std::string machines_text();
  std::size_t online_count();
  void broadcast_machines();
  // With a scheduler, pushes of the machines list that come close together go out
  // as one (the scheduler runs its argument a little later); without, at once.
  void set_push_scheduler(std::function<void(std::function<void()>)> scheduler);
  void send_ui(uint64_t ui, const nlohmann::json& value);
  void send_ui_text(uint64_t ui, std::string text);
  void broadcast_ui(const nlohmann::json& value);
  void broadcast_ui_text(const std::string& text);
  bool is_online(const std::string& machine_id);

  // Browser pages.
  uint64_t ui_open(std::shared_ptr<TextQueue> q);
  void ui_close(uint64_t ui);
  // Handles one text frame of page `ui`.
  void ui_message(uint64_t ui, std::string_view text);

  // HTTP machines.
  void http_message(const std::string& machine_id, protocol::WireMsg msg);
  void touch_outbox(const std::string& machine_id);
  PollTake poll_begin(const std::string& machine_id, std::optional<uint64_t> ack);
  PollTake poll_peek(const std::string& machine_id);
  void poll_end(const std::string& machine_id);
  // One round of the reaper: forgets HTTP machines silent for over 60 s and idle part buffers.
  void reap();
  std::size_t outbox_size(const std::string& machine_id);
  std::size_t part_buffers();

  // Test views.
  // The polls of `machine_id` parked until something is queued for it.
  std::size_t parked_polls(const std::string& machine_id);
  std::size_t pending_count();
  std::size_t ui_count();

 private:
  void http_hello(protocol::MachineInfo info, const protocol::WireMsg& msg);
  void feed_outbox(const std::string& machine_id, uint64_t generation, const std::shared_ptr<TextQueue>& q);
  void reply_ui(uint64_t ui, const std::string& id, const char* key, nlohmann::json value);
  // Forwards a page's request to its machine; `params` is JSON text in written form.
  void relay_request(uint64_t ui, std::string id, std::string method, std::string machine_id, std::string_view params);
  // The pending request of `machine_id` that a reply with `id` answers, taken out.
  std::optional<Pending> take_pending(std::string_view id, const std::string& machine_id);
  // Under `pending_mu_`: one request of page `ui` is no longer pending.
  void unpend_locked(uint64_t ui);

  Settings settings_;
  std::string token_;
  std::shared_ptr<base::Clock> clock_;

  std::mutex parts_mu_;
  struct Joiner {
    protocol::PartJoiner joiner;
    base::Clock::TimePoint last_used;
  };
  std::map<std::string, Joiner> parts_;
  std::mutex persisted_mu_;
  config::Persisted persisted_;
  std::mutex codes_mu_;
  std::map<std::string, uint64_t> codes_;
  std::mutex machines_mu_;
  std::map<std::string, MachineConn> machines_;
  std::mutex outboxes_mu_;
  std::map<std::string, Outbox> outboxes_;
  std::mutex uis_mu_;
  std::map<uint64_t, std::shared_ptr<TextQueue>> uis_;
  std::mutex pending_mu_;
  std::map<std::string, Pending, std::less<>> pending_;
  std::map<uint64_t, std::size_t> pending_per_ui_;  // how many of `pending_` each page has
  std::atomic<uint64_t> next_id_{1};
  std::function<void(std::function<void()>)> push_scheduler_;
  std::atomic<bool> push_scheduled_{false};
};

// Loading at start: creates `home`, reads `hub.json` (a bad file is kept
// aside), applies the token option, generates a missing token and writes the
// file once. Errors: the home directory, the first write.
base::Result<config::Persisted> load_state(const std::filesystem::path& home, const std::optional<std::string>& token);

// Credential forms.
std::string make_code();
std::string make_machine_token();
std::string make_hub_token();


}  // namespace runner::hub
