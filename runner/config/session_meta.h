#pragma once
// The record of one agent session and `sessions.json`, the list of them.
//
// The file is written whole in the runner's two-space layout, members in
// declared order, and read back all or nothing. `load_sessions_file` never
// lets a bad read cost the stored sessions: a file that exists but does not
// read is moved aside (and logged) before the next persist can replace it.
// Records are plain values; the functions keep no state.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json/error.h"
#include "runner/protocol/records.h"

namespace runner::config {

struct SessionMeta {
  std::string id;
  std::optional<std::string> name;
  std::string agent;
  std::string cwd;  // a path; held as its bytes
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> current_model;
  std::string access = "full";
  std::optional<std::string> native_id;
  std::string status;
  uint64_t created_at = 0;
  uint64_t last_active_at = 0;
  uint64_t turns = 0;
  uint64_t queued = 0;
  bool live = false;
  uint64_t pending_approvals = 0;
  std::vector<protocol::BackgroundTask> tasks;
  bool allow_session = false;
  std::vector<std::string> features;
  bool use_login = false;
  std::string origin = "local";
  std::string visibility = "shared";
  bool history = true;
  uint64_t last_seq = 0;
  std::vector<std::string> extra_args;
  std::optional<std::string> instructions;
  bool ephemeral = false;
  std::optional<std::string> app_name;
  std::optional<std::string> agent_home;  // a path

  // Object (or 29-element array) form, from JSON text.
  static base::json::Result<SessionMeta> from_text(std::string_view text);
  // The value form for replies (keys in byte order); fails only for a path
  // that is not valid UTF-8 ("path contains invalid UTF-8 characters").
  base::Result<nlohmann::json> to_value() const;
  // The same members appended to `out` as compact text (in declared order),
  // for a reply written straight; fails as `to_value`, appending nothing.
  base::Result<void> write_compact(std::string& out) const;
  bool operator==(const SessionMeta&) const = default;
};

// Defaults of three members, as the session manager names them.
inline const char* local_origin() { return "local"; }
inline const char* default_access() { return "full"; }
inline const char* shared_visibility() { return "shared"; }

// Marks every running task stopped at `now_ms`; the new list when any was
// running, none otherwise.
std::optional<std::vector<protocol::BackgroundTask>> tasks_stopped(const SessionMeta& meta,
                                                                    uint64_t now_ms);

// `sessions.json` text: "[]" for no sessions; the error of the first record
// that cannot be written.
base::Result<std::string> sessions_to_text(const std::vector<SessionMeta>& sessions);

// The same text built one record at a time, for a writer that holds each record only
// briefly (under its lock, say) and stores a live counter as its `last_seq`; nothing is
// copied on the way. "[]" when no record was added.
class SessionsText {
 public:
  SessionsText() : text_("[") {}
  // The same, writing into `buffer` (its bytes dropped, its storage kept).
  explicit SessionsText(std::string buffer) : text_(std::move(buffer)) {
    text_.assign(1, '[');
  }
  // Appends `m` with `last_seq` in place of its own; a record that cannot be written
  // (a path that is not valid UTF-8) adds nothing and returns its error.
  base::Result<void> add(const SessionMeta& m, uint64_t last_seq);
  // One record's text as `add` writes it, for a writer that keeps it and adds it
  // again (`add_record`) while the record is unchanged.
  static base::Result<std::string> record(const SessionMeta& m, uint64_t last_seq);
  // The same text appended to `out` (nothing appended on an error).
  static base::Result<void> append_record(std::string& out, const SessionMeta& m, uint64_t last_seq);
  void add_record(std::string_view record);
  void reserve(size_t bytes) { text_.reserve(bytes); }
  // Bytes so far: where the record added last ends.
  size_t size() const { return text_.size(); }
  std::string take() &&;

 private:
  std::string text_;
  bool any_ = false;
};
base::json::Result<std::vector<SessionMeta>> sessions_from_text(std::string_view text);
base::Result<nlohmann::json> sessions_to_value(const std::vector<SessionMeta>& sessions);

struct LoadedSessions {
  std::vector<SessionMeta> sessions;
  std::filesystem::path set_aside;  // where an unreadable file was moved, if any
};
// Reads `path`: missing gives no sessions; unreadable or unparsable is moved
// to "sessions.json.bad-<ms>" (logged) and gives no sessions.
LoadedSessions load_sessions_file(const std::filesystem::path& path);
// Writes through `write_private`; a record that cannot be written leaves the
// file untouched and returns its error.
base::Result<void> save_sessions_file(const std::filesystem::path& path,
                                      const std::vector<SessionMeta>& sessions);

}  // namespace runner::config
