/*
 * Runs the claude command line program as a child process and speaks its line-based JSON protocol
 * over stdin and stdout. spawn builds the arguments, starts the child, launches a detached output
 * task and returns a driver whose methods write user messages, interrupts and answers. The output
 * task turns stdout lines into driver messages tagged with the session's generation. Driver and
 * task meet in Shared, which parks each permission or question input under its request id until it
 * is answered or withdrawn. Taking an entry out of Shared settles it, so a late or repeated answer
 * finds nothing and writes nothing.
 */
#include "runner/drivers/claude.h"

#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files/env.h"
#include "base/json/member.h"
#include "base/utf8.h"
#include "runner/drivers/claude_map.h"
#include "runner/agents/command.h"
#include "runner/drivers/output_loop.h"
#include "runner/drivers/line_writer.h"
#include "runner/agents/processes.h"
#include "runner/config/access.h"
#include "runner/config/home.h"

namespace runner::drivers::claude {

using base::process::Child;
using base::process::Command;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

// ---------------------------------------------------------------- helpers

PrivateFile& PrivateFile::operator=(PrivateFile&& o) noexcept {
  // Without the self check, moving an object onto itself would delete the very file it owns.
  if (this != &o) {
    if (!path_.empty()) (void)base::files::remove_path(path_);
    // Emptying the source hands over ownership: its destructor then sees an empty path and leaves
    // the file alone.
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

PrivateFile::~PrivateFile() {
  if (!path_.empty()) {
    (void)base::files::remove_path(path_);
    path_.clear();
  }
}

// Creates the file under the `run` folder of the home and returns its owner; the file lives as
// long as that object, so the caller must hold it while claude may still read it.
base::Result<PrivateFile> PrivateFile::write(const std::string& name, std::string_view contents) {
  fs::path dir = config::home() / "run";
  if (auto made = base::files::make_dirs(dir, 0700); !made) return made.error();
  // An existing folder keeps its mode through make_dirs: only the owner may look in.
  if (auto set = base::files::set_mode(dir, 0700); !set) return set.error();
  fs::path file = dir / name;
  auto w = config::write_private(file, contents);
  if (!w) return w.error();
  // The owner is built after the write succeeded, so a failed write returns the error with no
  // object to remove anything.
  PrivateFile f;
  f.path_ = file;
  return f;
}

// Reads the first two runs of digits as major and minor, whatever text surrounds them. "2.1.5"
// gives 2 and 1 and passes, "2.0.99" gives 2 and 0 and fails, and text without digits fails.
bool at_least_2_1(std::string_view v) {
  std::vector<std::uint64_t> runs;
  size_t i = 0;
  while (i < v.size() && runs.size() < 2) {
    if (v[i] < '0' || v[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t n = 0;
    bool over = false;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      std::uint64_t d = static_cast<std::uint64_t>(v[i] - '0');
      // Tests before multiplying, so n never wraps; the remaining digits are still consumed, and a
      // run too big for 64 bits counts as 0.
      if (n > (UINT64_MAX - d) / 10) over = true;
      else n = n * 10 + d;
      ++i;
    }
    runs.push_back(over ? 0 : n);
  }
  if (runs.empty()) return false;
  // With a lone major number the minor is unknown, so "2" fails and "3" passes.
  if (runs.size() == 1) return runs[0] >= 3;
  return runs[0] >= 3 || (runs[0] == 2 && runs[1] >= 1);
}

namespace {
// Guards g_seen, which is shared by all sessions of the process.
std::mutex g_seen_lock;
// Keyed by path and modification time, so a claude binary replaced in place is probed again; the
// time is empty when the file's info can't be read.
std::map<std::pair<std::string, std::optional<std::int64_t>>, bool> g_seen;
}  // namespace

// Tells whether this claude accepts `--append-system-prompt-file`, which is tied to version 2.1 or
// later. A probe that yields no version counts as no, and that answer is remembered too.
asio::awaitable<bool> takes_prompt_file(fs::path exe) {
  std::optional<std::int64_t> mtime;
  if (auto info = base::files::file_info(exe)) mtime = info->mtime_ns;
  auto key = std::make_pair(exe.string(), mtime);
  {
    // The lock's scope ends before the co_await below, so no mutex is held while the coroutine is
    // suspended. Two sessions may therefore probe the same binary at once; each stores its answer
    // under the same key.
    std::lock_guard lk(g_seen_lock);
    if (auto it = g_seen.find(key); it != g_seen.end()) co_return it->second;
  }
  auto version = co_await agents::probe_version(exe.string());
  bool answer = version && at_least_2_1(*version);
  std::lock_guard lk(g_seen_lock);
  g_seen[key] = answer;
  co_return answer;
}

bool is_recommended_label(std::string_view label) {
  std::string lower(label);
  // Lowers ASCII letters only, leaving the bytes of multi-byte UTF-8 characters intact, so the
  // marks below can be matched byte by byte.
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* mark : {"(recommended)", "\xEF\xBC\x88recommended\xEF\xBC\x89", "(\xE6\x8E\xA8\xE8\x8D\x90)",
                           "\xEF\xBC\x88\xE6\x8E\xA8\xE8\x8D\x90\xEF\xBC\x89"}) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  return false;
}

namespace {

using base::json::member;

// Treats a missing member, a non-string and a blank string alike: all give nullopt.
std::optional<std::string> trimmed_text(const json& o, const char* k) {
  auto* m = member(o, k);
  if (!m || !m->is_string()) return std::nullopt;
  auto t = base::utf8::trim(m->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<protocol::QuestionOption> next_question_option(const json& o) {
  auto label = trimmed_text(o, "label");
  if (!label) return std::nullopt;
  protocol::QuestionOption opt;
  opt.label = *label;
  opt.description = trimmed_text(o, "description");
  auto* rec = member(o, "recommended");
  // An explicit boolean wins over the label: "Fast (Recommended)" with `recommended: false` is not
  // recommended. The mark stays in the label, as the label is what goes back as the answer.
  opt.recommended = (rec && rec->is_boolean()) ? rec->get<bool>() : is_recommended_label(*label);
  return opt;
}

std::optional<protocol::QuestionItem> next_question_item(const json& q) {
  auto text = trimmed_text(q, "question");
  if (!text) return std::nullopt;
  protocol::QuestionItem item;
  // The trimmed question text doubles as the id, since claude's input supplies no other field read
  // here that could identify the question.
  item.id = *text;
  item.prompt = *text;
  item.header = trimmed_text(q, "header");
  auto* ms = member(q, "multiSelect");
  item.multi_select = ms && ms->is_boolean() && ms->get<bool>();
  if (auto* opts = member(q, "options"); opts && opts->is_array()) {
    for (const auto& o : *opts) {
      if (auto opt = next_question_option(o)) item.options.push_back(std::move(*opt));
    }
  }
  // A question without one usable option can't be offered as a choice, so it is dropped.
  if (item.options.empty()) return std::nullopt;
  return item;
}

}  // namespace

// Unusable questions are skipped one by one. An empty result makes handle_control_request treat
// the call as an ordinary permission request.
std::vector<protocol::QuestionItem> parse_claude_questions(const json& input) {
  std::vector<protocol::QuestionItem> out;
  auto* qs = member(input, "questions");
  if (!qs || !qs->is_array()) return out;
  for (const auto& q : *qs) {
    if (auto item = next_question_item(q)) out.push_back(std::move(*item));
  }
  return out;
}

// Letters, digits, `-` and `_` only, 1 to 128 of them: with no dot or slash, the id can't lead out
// of the folder when spawn puts it in a file name.
bool is_plain_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Claude's own rules for the places it may not read or write (`//` starts
// an absolute path): a deny outranks every allowance, an ask every acceptance.
static json path_rules(const LaunchSpec& spec) {
  json deny = json::array(), ask = json::array();
  for (const auto& p : spec.deny_paths)
    for (const char* tool : {"Read", "Edit"}) {
      deny.push_back(fmt::format("{}(/{})", tool, p));
      deny.push_back(fmt::format("{}(/{}/**)", tool, p));
    }
  for (const auto& p : spec.ask_paths) {
    ask.push_back(fmt::format("Edit(/{})", p));
    ask.push_back(fmt::format("Edit(/{}/**)", p));
  }
  return {{"permissions", {{"deny", std::move(deny)}, {"ask", std::move(ask)}}}};
}

// Builds the whole command line except the program name. A resumed session passes its id with
// `--resume`, a new one fixes its id with `--session-id`, so the id is known before claude says
// anything.
std::vector<std::string> build_args(const LaunchSpec& spec, const std::string& session_id,
                                    const std::optional<fs::path>& prompt_file, bool resume) {
  std::vector<std::string> a = {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                "--verbose", "--include-partial-messages"};
  // "ask", the empty text and any unknown word ask through the prompt tool.
  auto level = config::parse_access(spec.access).value_or(config::Access::Ask);
  if (level == config::Access::Full) {
    a.push_back("--dangerously-skip-permissions");
  } else if (level == config::Access::Edit) {
    a.insert(a.end(), {"--permission-mode", "acceptEdits", "--permission-prompt-tool", "stdio"});
  } else if (level == config::Access::ReadOnly) {
    // No prompt tool is named here: in this mode a tool outside the allowed list is denied without
    // asking anyone.
    a.insert(a.end(), {"--permission-mode", "dontAsk", "--allowedTools",
                       "Read,Grep,Glob,LS,WebSearch,WebFetch,TodoWrite,NotebookRead"});
  } else {
    a.insert(a.end(), {"--permission-mode", "default", "--permission-prompt-tool", "stdio"});
  }
  // Added at every access level, including full and read-only, whenever either list has a path.
  if (!spec.deny_paths.empty() || !spec.ask_paths.empty()) a.insert(a.end(), {"--settings", path_rules(spec).dump()});
  if (spec.model) a.insert(a.end(), {"--model", *spec.model});
  if (spec.effort) a.insert(a.end(), {"--effort", *spec.effort});
  if (resume) a.insert(a.end(), {"--resume", session_id});
  else a.insert(a.end(), {"--session-id", session_id});
  if (spec.instructions) {
    // The file keeps the instructions off the command line; without one they are passed inline.
    if (prompt_file) a.insert(a.end(), {"--append-system-prompt-file", prompt_file->string()});
    else a.insert(a.end(), {"--append-system-prompt", *spec.instructions});
  }
  if (spec.ephemeral) a.push_back("--no-session-persistence");
  a.insert(a.end(), spec.extra_args.begin(), spec.extra_args.end());
  return a;
}

json user_message_line(std::string_view text) {
  return {{"type", "user"},
          {"uuid", base::crypto::uuid_v4()},
          {"message", {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}};
}

// The request id is fixed because spawn sends this line once, as the first one to a new child.
json initialize_line() {
  return {{"type", "control_request"}, {"request_id", "tavik-init"}, {"request", {{"subtype", "initialize"}, {"hooks", nullptr}}}};
}

json interrupt_line(std::uint64_t seq) {
  return {{"type", "control_request"},
          {"request_id", fmt::format("tavik-int-{}", seq)},
          {"request", {{"subtype", "interrupt"}}}};
}

// An entry without a string `value` is dropped, as there would be no id to choose it by. A missing
// display name falls back to that id, and missing description or efforts become null.
std::optional<json> next_model_entry(const json& e) {
  auto* v = member(e, "value");
  if (!v || !v->is_string()) return std::nullopt;
  auto* dn = member(e, "displayName");
  auto* desc = member(e, "description");
  auto* eff = member(e, "supportedEffortLevels");
  return json{{"id", *v},
              {"name", (dn && dn->is_string()) ? *dn : *v},
              {"description", desc ? *desc : json(nullptr)},
              {"efforts", eff ? *eff : json(nullptr)}};
}

// These entries carry just `id` and `name`; unlike those of next_model_entry, they have no
// `description` or `efforts` keys at all.
std::vector<json> default_models() {
  std::vector<json> out;
  for (const char* m : {"default", "opus", "sonnet", "haiku"}) out.push_back({{"id", m}, {"name", m}});
  return out;
}

// ---------------------------------------------------------------- the driver

namespace {

// The outer "success" means the control request was handled, not that the tool may run: a denial
// goes out this way too, with allow or deny inside `behaviour`.
json answer_line(const std::string& id, json behaviour) {
  return {{"type", "control_response"},
          {"response", {{"subtype", "success"}, {"request_id", id}, {"response", std::move(behaviour)}}}};
}

// Answers a control request this driver doesn't implement, so that claude gets a reply under the
// id it sent.
json refusal_line(const std::string& id) {
  return {{"type", "control_response"},
          {"response", {{"subtype", "error"}, {"request_id", id}, {"error", "not supported by tavik"}}}};
}

// What the driver shares with its output task.
struct Shared {
  // Set in spawn before the output task starts and not replaced afterwards; `m` guards the two
  // maps, not this pointer.
  std::shared_ptr<LineWriter> stdin_writer;
  std::mutex m;
  std::map<std::string, json> permissions;
  std::map<std::string, json> questions;

  // Finds and removes under one lock, so when an answer and a withdrawal race for the same id,
  // just one of them gets the input.
  std::optional<json> take(std::map<std::string, json>& from, const std::string& id) {
    std::lock_guard lk(m);
    auto it = from.find(id);
    if (it == from.end()) return std::nullopt;
    json v = std::move(it->second);
    from.erase(it);
    return v;
  }
  // A repeated id replaces the input stored before.
  void put(std::map<std::string, json>& into, const std::string& id, json v) {
    std::lock_guard lk(m);
    into[id] = std::move(v);
  }
};

asio::awaitable<base::Result<void>> write_line(Shared& sh, const json& v) {
  auto r = co_await sh.stdin_writer->write_json(v);
  if (!r) co_return r.error().context("write to claude");
  co_return base::ok();
}

// For callers that are not coroutines and can't await the write. The captured shared_ptr keeps
// Shared alive until the write ends, and a write error is dropped.
void write_line_detached(const asio::any_io_executor& ex, std::shared_ptr<Shared> sh, json v) {
  asio::co_spawn(
      ex,
      [sh = std::move(sh), v = std::move(v)]() -> asio::awaitable<void> { (void)co_await write_line(*sh, v); },
      asio::detached);
}

// Refuses anything but `can_use_tool`; otherwise stores the tool's input and announces a question
// or a permission for a person to settle through the driver.
void handle_control_request(const asio::any_io_executor& ex, const std::shared_ptr<Shared>& sh, const json& line,
                            const DriverSender& tx, std::uint64_t gen) {
  auto* rid = member(line, "request_id");
  std::string id = (rid && rid->is_string()) ? rid->get<std::string>() : std::string();
  auto* req = member(line, "request");
  // A named object, because `r` may refer to it for the rest of the function.
  const json empty = json::object();
  const json& r = req ? *req : empty;
  auto* sub = member(r, "subtype");
  if (!sub || !sub->is_string() || sub->get_ref<const std::string&>() != "can_use_tool") {
    write_line_detached(ex, sh, refusal_line(id));
    return;
  }
  auto* in = member(r, "input");
  json input = in ? *in : json(nullptr);
  auto* tn = member(r, "tool_name");
  std::string tool = (tn && tn->is_string()) ? tn->get<std::string>() : "tool";
  if (tool == "AskUserQuestion") {
    auto qs = parse_claude_questions(input);
    if (!qs.empty()) {
      // Stored before the message is sent, so an answer that comes back at once already finds its
      // input; the permission path below keeps the same order.
      sh->put(sh->questions, id, input);
      tx.send(DriverItem{gen, DriverMsg::Question{id, std::move(qs)}});
      return;
    }
  }
  // The title shown is the request's description, else its display name, else the bare tool name.
  std::string title = tool;
  if (auto* d = member(r, "description"); d && d->is_string()) title = d->get<std::string>();
  else if (auto* dn = member(r, "display_name"); dn && dn->is_string()) title = dn->get<std::string>();
  sh->put(sh->permissions, id, input);
  tx.send(DriverItem{gen, DriverMsg::Permission{id, tool, title, config::decision_options(), std::move(input)}});
}

// What claude's stream JSON lines become: control requests held for a person
// or refused, withdrawn requests, and everything else mapped to events.
class ClaudeOutput final : public OutputProtocol {
 public:
  ClaudeOutput(asio::any_io_executor ex, std::shared_ptr<Shared> sh, DriverSender tx, std::uint64_t gen,
               std::uint64_t tool_output_limit)
      : ex_(std::move(ex)), sh_(std::move(sh)), tx_(std::move(tx)), gen_(gen), state_(tool_output_limit) {}

  // Fast path for lines that map_stream_text can handle without a full JSON parse; false means the
  // line was not consumed here. It works on the same state_ as take, so both paths continue one
  // stream.
  bool take_raw(std::string_view line) override {
    fast_.clear();
    if (!state_.map_stream_text(line, fast_)) return false;
    for (auto& m : fast_) tx_.send(DriverItem{gen_, std::move(m)});
    fast_.clear();
    return true;
  }

  bool take(json& v) override {
    auto* type = member(v, "type");
    std::string_view t = (type && type->is_string()) ? std::string_view(type->get_ref<const std::string&>()) : "";
    if (t == "control_request") {
      handle_control_request(ex_, sh_, v, tx_, gen_);
    } else if (t == "control_cancel_request") {
      auto* rid = member(v, "request_id");
      if (rid && rid->is_string()) {
        auto id = rid->get<std::string>();
        // Request ids are looked up among permissions first, then questions. If neither holds the
        // id, it was already answered and no cancellation is reported.
        if (sh_->take(sh_->permissions, id)) tx_.send(DriverItem{gen_, DriverMsg::PermissionCancelled{id}});
        else if (sh_->take(sh_->questions, id)) tx_.send(DriverItem{gen_, DriverMsg::QuestionCancelled{id}});
      }
    } else {
      for (auto& m : state_.map(v)) tx_.send(DriverItem{gen_, std::move(m)});
    }
    return true;
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Shared> sh_;
  DriverSender tx_;
  std::uint64_t gen_;
  State state_;
  std::vector<DriverMsg> fast_;  // one line's messages, its room kept for the next
};

class ClaudeDriver final : public DriverImpl {
 public:
  ClaudeDriver(Child child, std::optional<PrivateFile> prompt_file, std::shared_ptr<Shared> shared)
      : child_(std::move(child)), prompt_file_(std::move(prompt_file)), sh_(std::move(shared)) {}

  DriverKind kind() const override { return DriverKind::Claude; }

  // A new turn and a steer are the same on the wire: both write a user message to claude's stdin.
  asio::awaitable<base::Result<void>> turn(std::string prompt) override { return send(std::move(prompt)); }
  asio::awaitable<base::Result<void>> steer(std::string text) override { return send(std::move(text)); }

  asio::awaitable<base::Result<void>> interrupt() override {
    // Raised before use, so the first interrupt is `tavik-int-1` and no two interrupts of this
    // driver share a request id.
    ++interrupt_seq_;
    co_return co_await write_line(*sh_, interrupt_line(interrupt_seq_));
  }

  // Any decision other than Deny sends the same allow, returning the tool's input unchanged as
  // `updatedInput`. An unknown or already settled id is a success with nothing written.
  asio::awaitable<base::Result<void>> approve(std::string id, Decision d) override {
    if (d == Decision::Deny) co_return co_await deny(std::move(id), "The user denied this action.");
    auto input = sh_->take(sh_->permissions, id);
    if (!input) co_return base::ok();
    json behaviour = {{"behavior", "allow"}, {"updatedInput", std::move(*input)}};
    co_return co_await write_line(*sh_, answer_line(id, std::move(behaviour)));
  }

  asio::awaitable<base::Result<void>> deny(std::string id, std::string reason) override {
    // Looks among permissions only; a pending question is declined through answer_question with no
    // answers.
    if (!sh_->take(sh_->permissions, id)) co_return base::ok();
    json behaviour = json::object();
    behaviour["behavior"] = "deny";
    behaviour["message"] = std::move(reason);
    json line = answer_line(id, std::move(behaviour));
    co_return co_await write_line(*sh_, line);
  }

  asio::awaitable<base::Result<void>> answer_question(std::string id, std::optional<Answers> answers) override {
    auto input = sh_->take(sh_->questions, id);
    if (!input) co_return base::ok();
    if (!answers) {
      json deny = {{"behavior", "deny"}, {"message", "The user did not answer the question."}};
      json line = answer_line(id, std::move(deny));
      co_return co_await write_line(*sh_, line);
    }
    json obj = json::object();
    for (const auto& [q, labels] : *answers) {
      std::string joined;
      // Several chosen labels become one string: "A" and "B" give "A, B", and an empty choice
      // gives an empty string.
      for (size_t i = 0; i < labels.size(); ++i) joined += (i ? ", " : "") + labels[i];
      obj[q] = joined;
    }
    // The answers travel inside the original input, next to the questions claude asked, and the
    // tool is then allowed to run with it.
    if (input->is_object()) (*input)["answers"] = std::move(obj);
    json allow = {{"behavior", "allow"}, {"updatedInput", std::move(*input)}};
    json line = answer_line(id, std::move(allow));
    co_return co_await write_line(*sh_, line);
  }

  // The order matters: the process tree is killed first, and the prompt file is deleted last, when
  // claude no longer needs it.
  asio::awaitable<void> close() override {
    co_await agents::kill_tree(child_);
    sh_->stdin_writer->close();
    prompt_file_.reset();
  }

  asio::awaitable<base::Result<void>> send(std::string text) {
    co_return co_await write_line(*sh_, user_message_line(text));
  }

 private:
  Child child_;
  // Owns the instructions file for the life of the driver; destroying the driver deletes it even
  // if close was not called.
  std::optional<PrivateFile> prompt_file_;
  std::shared_ptr<Shared> sh_;
  std::uint64_t interrupt_seq_ = 0;
};

}  // namespace

asio::awaitable<base::Result<void>> send_user_message(DriverImpl& driver, std::string text) {
  // This check is what makes the static_cast below valid, so no other driver class may report
  // DriverKind::Claude.
  if (driver.kind() != DriverKind::Claude) co_return base::Error("not a claude driver");
  co_return co_await static_cast<ClaudeDriver&>(driver).send(std::move(text));
}

// claude will not skip its permission prompts for root (outside a sandbox it
// is told of), which is what full access asks of it: it exits at once with
// its own refusal. Said with why and what to pass instead.
static std::string explain_refusal(std::string said) {
  // Both words must appear; any other exit text is passed on unchanged.
  if (said.find("--dangerously-skip-permissions") == std::string::npos ||
      said.find("root") == std::string::npos)
    return said;
  return said + "\nclaude refuses full access to a session run as root; create the session with `--access ask` " +
         "(or `--access edit`), or run the daemon as another user";
}

asio::awaitable<base::Result<std::unique_ptr<DriverImpl>>> spawn(fs::path exe, LaunchSpec spec, DriverSender tx) {
  auto ex = co_await asio::this_coro::executor;
  Command cmd = agents::base_command(exe, spec);
  bool resume = spec.resume.has_value();
  // A resumed session keeps its id; a new one gets a fresh uuid, chosen here rather than by
  // claude.
  std::string session_id = resume ? *spec.resume : base::crypto::uuid_v4();
  std::optional<PrivateFile> prompt_file;
  // The version is probed only when there are instructions to pass. From here on, an early return
  // destroys prompt_file and so deletes the file.
  if (spec.instructions && co_await takes_prompt_file(exe)) {
    // Only a plain id goes into a file name; anything else gets a fresh one.
    std::string stem = is_plain_id(session_id) ? session_id : base::crypto::uuid_v4();
    auto f = PrivateFile::write(fmt::format("claude-{}.md", stem), *spec.instructions);
    if (!f) co_return f.error().context("write the session's instructions");
    prompt_file = std::move(*f);
  }
  cmd.args(build_args(spec, session_id, prompt_file ? std::optional<fs::path>(prompt_file->path()) : std::nullopt,
                      resume));
  auto child = base::process::spawn(ex, cmd);
  if (!child) co_return base::Error(fmt::format("spawn {}", exe.string()), child.error());
  if (auto pid = child->id()) agents::track(static_cast<std::uint32_t>(*pid));
  auto sh = std::make_shared<Shared>();
  sh->stdin_writer = std::make_shared<LineWriter>(child->take_stdin());
  auto tail = agents::spawn_stderr_tail(child->take_stderr());
  // Sent before the output task is started, so the session id reaches the receiver ahead of any
  // message made from claude's output.
  tx.send(DriverItem{spec.generation, DriverMsg::NativeId{session_id}});
  auto output = std::make_shared<ClaudeOutput>(ex, sh, tx, spec.generation, spec.tool_output_limit);
  // The output and the exit watch must be taken from the child here, before it is moved into the
  // driver below. The task shares ownership of the output handler, and through it of Shared, so it
  // doesn't depend on the driver's lifetime.
  asio::co_spawn(ex,
                 read_output_then_report_exit(child->take_stdout(), output, tail, tx, spec.generation,
                                              child->exit_watch(), explain_refusal),
                 asio::detached);
  auto driver = std::make_unique<ClaudeDriver>(std::move(*child), std::move(prompt_file), sh);
  // The output task is already running at this point, so claude's reply to the initialize request
  // has a reader. If the write fails, the caller gets the error and no driver.
  if (auto w = co_await write_line(*sh, initialize_line()); !w) co_return w.error();
  co_return std::unique_ptr<DriverImpl>(std::move(driver));
}

}  // namespace runner::drivers::claude
