#include "runner/config/session_meta.h"

#include "base/json/json.h"
#include "base/utf8.h"
#include "runner/config/status.h"
#include "runner/config/home.h"
#include "runner/config/keep_aside.h"
#include "runner/config/schemas.h"

namespace runner::config {

namespace {

base::Result<void> check_paths(const SessionMeta& m) {
  if (!base::utf8::valid(m.cwd) || (m.agent_home && !base::utf8::valid(*m.agent_home)))
    return base::Error("path contains invalid UTF-8 characters");
  return base::ok();
}

// The pretty layout of one record inside the list, with its `last_seq` replaced.
struct LastSeqSink : base::json::PrettySink {
  uint64_t last_seq;
  bool at_last_seq = false;

  LastSeqSink(std::string& out, uint64_t seq) : PrettySink(out), last_seq(seq) { depth = 1; }
  void key(std::string_view name) {
    PrettySink::key(name);
    at_last_seq = depth == 2 && name == "last_seq";  // the record's own member, not a task's
  }
  void u64(uint64_t v) {
    PrettySink::u64(at_last_seq ? last_seq : v);
    at_last_seq = false;
  }
};

}  // namespace

base::Result<void> SessionsText::add(const SessionMeta& m, uint64_t last_seq) {
  BASE_TRY(check_paths(m));
  text_.append(any_ ? ",\n  " : "\n  ");
  any_ = true;
  LastSeqSink sink(text_, last_seq);
  base::json::write_through(sink, m);
  return base::ok();
}

base::Result<std::string> SessionsText::record(const SessionMeta& m, uint64_t last_seq) {
  std::string out;
  BASE_TRY(append_record(out, m, last_seq));
  return out;
}

base::Result<void> SessionsText::append_record(std::string& out, const SessionMeta& m, uint64_t last_seq) {
  BASE_TRY(check_paths(m));
  LastSeqSink sink(out, last_seq);  // done with `out` only once it is gone
  base::json::write_through(sink, m);
  return base::ok();
}

void SessionsText::add_record(std::string_view record) {
  text_.append(any_ ? ",\n  " : "\n  ");
  any_ = true;
  text_.append(record);
}

std::string SessionsText::take() && {
  text_.append(any_ ? "\n]" : "]");
  return std::move(text_);
}

base::json::Result<SessionMeta> SessionMeta::from_text(std::string_view text) {
  return base::json::read_text<SessionMeta>(text);
}

base::Result<nlohmann::json> SessionMeta::to_value() const {
  BASE_TRY(check_paths(*this));
  return base::json::to_value(*this);
}

base::Result<void> SessionMeta::write_compact(std::string& out) const {
  BASE_TRY(check_paths(*this));
  base::json::write_compact(out, *this);
  return base::ok();
}

std::optional<std::vector<protocol::BackgroundTask>> tasks_stopped(const SessionMeta& meta,
                                                                    uint64_t now_ms) {
  auto tasks = meta.tasks;
  bool any = false;
  for (auto& t : tasks)
    if (parse_task_status(t.status) == TaskStatus::Running) {
      t.status = status_word(TaskStatus::Stopped);
      t.ended_at = now_ms;
      any = true;
    }
  if (!any) return std::nullopt;
  return tasks;
}

base::Result<std::string> sessions_to_text(const std::vector<SessionMeta>& sessions) {
  SessionsText text;
  for (const auto& s : sessions) BASE_TRY(text.add(s, s.last_seq));
  return std::move(text).take();
}

base::json::Result<std::vector<SessionMeta>> sessions_from_text(std::string_view text) {
  return base::json::read_text<std::vector<SessionMeta>>(text);
}

base::Result<nlohmann::json> sessions_to_value(const std::vector<SessionMeta>& sessions) {
  for (const auto& s : sessions) BASE_TRY(check_paths(s));
  return base::json::to_value(sessions);
}

LoadedSessions load_sessions_file(const std::filesystem::path& path) {
  auto loaded = load_or_keep_aside<std::vector<SessionMeta>>(path, "sessions", sessions_from_text, kRecordsFile);
  return LoadedSessions{std::move(loaded.value).value_or(std::vector<SessionMeta>{}), std::move(loaded.set_aside)};
}

base::Result<void> save_sessions_file(const std::filesystem::path& path,
                                      const std::vector<SessionMeta>& sessions) {
  BASE_ASSIGN_OR_RETURN(std::string text, sessions_to_text(sessions));
  return write_private(path, text);
}

}  // namespace runner::config
