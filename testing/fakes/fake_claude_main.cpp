// fake-claude: a scripted stand-in for the `claude` CLI in stream-JSON mode, for
// the cases the real CLI cannot be made to show on demand (a hang, an exit in
// the middle of a turn, an unknown resume id, an invalid key, a non-UTF-8 stderr
// line, a huge output line).
//
// Takes claude's own arguments and ignores what it does not need (it reads
// --session-id, --resume, --model, --permission-mode and --version). The script
// comes from `--fake-script FILE` or $FAKE_CLAUDE_SCRIPT; `--fake-log FILE` or
// $FAKE_CLAUDE_LOG names a JSONL log: first {"argv":[...],"cwd":...,"env":{...}}
// (CLAUDE*/ANTHROPIC* variables; values of keys and tokens shown as "<set>"),
// then {"stdin": line} for every line read.
//
// Script: {"version": "...", "session_id": "...", "init": true,
//          "on_start": [steps], "turns": [[steps], ...]}
// Like claude, it prints nothing until its first input line; "on_start" runs
// before that. Each user line starts the next turn: a system/init line (unless
// "init" is false), then the turn's steps; a turn without a result step ends with
// a success result carrying its text. Steps (one action each):
//   {"text": "..."} {"thinking": "..."}   streamed deltas + the assistant line
//   {"tool": {"name","input","id"}, "ask": true, "output": "..."}
//       assistant tool_use; when asking, a can_use_tool control request, then
//       the tool_result for the answer (allow: output, deny: the message)
//   {"result": "..."} {"result_error": "...", "subtype": "..."}
//   {"emit": {...}}  any line ("{{session_id}}" in strings is replaced)
//   {"raw": "..."}   a line that is not JSON
//   {"stderr": "..."} {"stderr_bytes": [255, 10]}
//   {"huge_line": N}  one text delta line with N bytes of text
//   {"sleep_ms": N} {"hang": true} {"exit": CODE}
//   {"spawn": "CMD"}  `sh -c CMD` started and left running, holding the fake's
//                     standard streams (as a tool the agent started would)
//   {"wait_interrupt": true}  waits for an interrupt, answers it, ends the turn
// At any wait, an interrupt request ends the turn (withdrawing a pending
// permission with control_cancel_request) with an "error_during_execution"
// result; initialize and other control requests are answered with success.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;

struct Options {
  std::string script_path, log_path, session_id, resume, model = "claude-fake", permission_mode = "default";
  bool version = false;
  std::vector<std::string> argv;
};

json g_script;
std::string g_session;
std::ofstream g_log;
std::deque<json> g_pending_users;  // user lines that arrived during a turn
int g_request_seq = 0;
Options g_opt;

std::string uuid4() {
  static std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

void write_raw(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(1);  // the reader went away
    done += static_cast<size_t>(n);
  }
}

json substitute(json v) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    for (size_t p; (p = s.find("{{session_id}}")) != std::string::npos;) s.replace(p, 14, g_session);
    return s;
  }
  if (v.is_object() || v.is_array())
    for (auto& child : v) child = substitute(child);
  return v;
}

void emit(json line) { write_raw(1, line.dump() + "\n"); }

void log_line(const json& entry) {
  if (!g_log.is_open()) return;
  g_log << entry.dump() << '\n';
  g_log.flush();
}

// The next input line as JSON (raw text kept as a string), or nullopt at EOF.
std::optional<json> read_input() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  json v = json::parse(line, nullptr, false);
  if (v.is_discarded()) v = line;
  log_line({{"stdin", v}});
  return v;
}

std::string type_of(const json& v) { return v.is_object() && v.contains("type") && v["type"].is_string() ? v["type"].get<std::string>() : ""; }
std::string subtype_of(const json& v) {
  if (!v.is_object() || !v.contains("request") || !v["request"].is_object()) return "";
  const json& r = v["request"];
  return r.contains("subtype") && r["subtype"].is_string() ? r["subtype"].get<std::string>() : "";
}
std::string request_id_of(const json& v) {
  return v.is_object() && v.contains("request_id") && v["request_id"].is_string() ? v["request_id"].get<std::string>() : "";
}

void answer_control(const json& req) {
  json response = json::object();
  if (subtype_of(req) == "initialize") {
    response = g_script.value("initialize_response",
                              json{{"commands", json::array()},
                                   {"models", json::array({{{"value", "default"}, {"displayName", "Default"}, {"description", "fake default"}},
                                                           {{"value", "opus"}, {"displayName", "Opus"}, {"description", "fake opus"}}})},
                                   {"pid", getpid()}});
  } else if (subtype_of(req) == "interrupt") {
    response = {{"still_queued", json::array()}};
  }
  emit({{"type", "control_response"}, {"response", {{"subtype", "success"}, {"request_id", request_id_of(req)}, {"response", response}}}});
}

json result_line(bool is_error, const std::string& subtype, const std::string& text, int turns) {
  json r = {{"type", "result"}, {"subtype", subtype}, {"is_error", is_error}, {"session_id", g_session},
            {"duration_ms", 5}, {"duration_api_ms", 1}, {"num_turns", turns}, {"total_cost_usd", 0},
            {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}, {"uuid", uuid4()}};
  if (!text.empty() || !is_error) r["result"] = text;
  return r;
}

json assistant(json content) {
  return {{"type", "assistant"}, {"session_id", g_session}, {"parent_tool_use_id", nullptr}, {"uuid", uuid4()},
          {"message", {{"id", "msg_fake_" + std::to_string(++g_request_seq)}, {"type", "message"}, {"role", "assistant"},
                       {"model", g_opt.model}, {"content", std::move(content)}, {"stop_reason", nullptr}}}};
}

json stream_event(json event) {
  return {{"type", "stream_event"}, {"session_id", g_session}, {"parent_tool_use_id", nullptr}, {"uuid", uuid4()}, {"event", std::move(event)}};
}

void stream_block(const std::string& kind, const std::string& text) {
  const bool thinking = kind == "thinking";
  emit(stream_event({{"type", "content_block_start"}, {"index", 0},
                     {"content_block", thinking ? json{{"type", "thinking"}, {"thinking", ""}} : json{{"type", "text"}, {"text", ""}}}}));
  size_t start = 0;
  while (start < text.size()) {
    size_t next = text.find(' ', start + 1);
    if (next == std::string::npos) next = text.size();
    std::string piece = text.substr(start, next - start);
    emit(stream_event({{"type", "content_block_delta"}, {"index", 0},
                       {"delta", thinking ? json{{"type", "thinking_delta"}, {"thinking", piece}} : json{{"type", "text_delta"}, {"text", piece}}}}));
    start = next;
  }
  emit(stream_event({{"type", "content_block_stop"}, {"index", 0}}));
  emit(assistant(json::array({thinking ? json{{"type", "thinking"}, {"thinking", text}} : json{{"type", "text"}, {"text", text}}})));
}

void tool_result(const std::string& id, const std::string& content, bool is_error) {
  emit({{"type", "user"}, {"session_id", g_session}, {"parent_tool_use_id", nullptr}, {"uuid", uuid4()},
        {"message", {{"role", "user"}, {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}, {"is_error", is_error}}})}}}});
}

// Reads input until `want` accepts a line. Control requests are answered on the
// way (an interrupt returns "interrupted"), user lines are queued for later turns.
enum class Wait { got, interrupted, eof };
Wait wait_for(const std::function<bool(const json&)>& want, json* got) {
  for (;;) {
    auto line = read_input();
    if (!line) return Wait::eof;
    const std::string type = type_of(*line);
    if (type == "control_request") {
      // The caller answers an interrupt, after withdrawing what it had pending.
      if (subtype_of(*line) == "interrupt") {
        if (got) *got = *line;
        return Wait::interrupted;
      }
      answer_control(*line);
      continue;
    }
    if (want(*line)) {
      if (got) *got = *line;
      return Wait::got;
    }
    if (type == "user") g_pending_users.push_back(*line);
  }
}

// getcwd's buffer is ours to free (once per turn, it added up), and it may fail.
std::string current_dir() {
  char* cwd = getcwd(nullptr, 0);
  std::string dir = cwd ? cwd : "";
  std::free(cwd);
  return dir;
}

void end_interrupted(int turns) { emit(result_line(true, "error_during_execution", "", turns)); }

// Runs one turn's steps; false when the process should stop reading (EOF).
bool run_turn(const json& steps, size_t turn_number, bool is_turn = true) {
  if (is_turn && g_script.value("init", true))
    emit({{"type", "system"}, {"subtype", "init"}, {"session_id", g_session}, {"cwd", current_dir()},
          {"model", g_opt.model}, {"permissionMode", g_opt.permission_mode}, {"tools", json::array({"Bash", "Read", "Edit", "AskUserQuestion"})},
          {"mcp_servers", json::array()}, {"apiKeySource", "ANTHROPIC_API_KEY"}, {"claude_code_version", "fake"}, {"uuid", uuid4()}});
  std::string text;
  bool resulted = false;
  for (const json& step : steps) {
    if (step.contains("text")) {
      stream_block("text", step["text"]);
      text += step["text"].get<std::string>();
    } else if (step.contains("thinking")) {
      stream_block("thinking", step["thinking"]);
    } else if (step.contains("tool") || step.contains("question")) {
      json tool = step.contains("tool") ? step["tool"] : json{{"name", "AskUserQuestion"}, {"input", step["question"]}};
      std::string id = tool.value("id", "toolu_fake_" + std::to_string(g_request_seq + 1));
      std::string name = tool.value("name", "Bash");
      json input = tool.value("input", json::object());
      emit(assistant(json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})));
      if (!step.value("ask", true)) {
        tool_result(id, step.value("output", ""), false);
        continue;
      }
      std::string request_id = uuid4();
      emit({{"type", "control_request"}, {"request_id", request_id},
            {"request", {{"subtype", "can_use_tool"}, {"tool_name", name}, {"display_name", name}, {"input", input},
                         {"description", step.value("description", name + " call")}, {"tool_use_id", id}}}});
      json answer;
      Wait w = wait_for([&](const json& v) {
        return type_of(v) == "control_response" && v.contains("response") && v["response"].value("request_id", "") == request_id;
      }, &answer);
      if (w == Wait::eof) return false;
      if (w == Wait::interrupted) {
        emit({{"type", "control_cancel_request"}, {"request_id", request_id}});
        answer_control(answer);
        tool_result(id, "The user doesn't want to proceed with this tool use.", true);
        end_interrupted(static_cast<int>(turn_number));
        return true;
      }
      json behaviour = answer["response"].value("response", json::object());
      if (behaviour.value("behavior", "") == "allow")
        tool_result(id, step.value("output", "(" + name + " completed with no output)"), false);
      else
        tool_result(id, behaviour.value("message", "denied"), true);
    } else if (step.contains("result")) {
      emit(result_line(false, "success", step["result"], static_cast<int>(turn_number)));
      resulted = true;
    } else if (step.contains("result_error")) {
      emit(result_line(true, step.value("subtype", "success"), step["result_error"], static_cast<int>(turn_number)));
      resulted = true;
    } else if (step.contains("emit")) {
      emit(substitute(step["emit"]));
    } else if (step.contains("raw")) {
      write_raw(1, step["raw"].get<std::string>() + "\n");
    } else if (step.contains("stderr")) {
      write_raw(2, substitute(step["stderr"]).get<std::string>() + "\n");
    } else if (step.contains("stderr_bytes")) {
      std::string bytes;
      for (const auto& b : step["stderr_bytes"]) bytes.push_back(static_cast<char>(b.get<int>()));
      write_raw(2, bytes);
    } else if (step.contains("huge_line")) {
      std::string big(step["huge_line"].get<size_t>(), 'x');
      emit(stream_event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", big}}}}));
    } else if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    } else if (step.contains("hang")) {
      for (;;) pause();
    } else if (step.contains("exit")) {
      std::_Exit(step["exit"].get<int>());
    } else if (step.contains("spawn")) {
      std::string cmd = step["spawn"].get<std::string>();
      if (::fork() == 0) {
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
      }
    } else if (step.contains("wait_interrupt")) {
      json interrupt;
      Wait w = wait_for([](const json&) { return false; }, &interrupt);
      if (w == Wait::eof) return false;
      answer_control(interrupt);
      end_interrupted(static_cast<int>(turn_number));
      return true;
    } else {
      std::cerr << "fake-claude: unknown step " << step.dump() << std::endl;
      std::_Exit(2);
    }
  }
  if (is_turn && !resulted) emit(result_line(false, "success", text, static_cast<int>(turn_number)));
  return true;
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 0; i < argc; ++i) o.argv.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--version" || a == "-v") o.version = true;
    else if (a == "--fake-script") o.script_path = next();
    else if (a == "--fake-log") o.log_path = next();
    else if (a == "--session-id") o.session_id = next();
    else if (a == "--resume" || a == "-r") o.resume = next();
    else if (a == "--model") o.model = next();
    else if (a == "--permission-mode") o.permission_mode = next();
  }
  if (o.script_path.empty())
    if (const char* s = std::getenv("FAKE_CLAUDE_SCRIPT")) o.script_path = s;
  if (o.log_path.empty())
    if (const char* s = std::getenv("FAKE_CLAUDE_LOG")) o.log_path = s;
  return o;
}

json logged_env() {
  json env = json::object();
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    std::string value = kv.find('=') == std::string::npos ? "" : kv.substr(kv.find('=') + 1);
    if (name.rfind("CLAUDE", 0) != 0 && name.rfind("ANTHROPIC", 0) != 0 && name != "HOME" && name != "PATH") continue;
    bool secret = name.find("KEY") != std::string::npos || name.find("TOKEN") != std::string::npos ||
                  name.find("SECRET") != std::string::npos;
    env[name] = secret ? "<set>" : value;
  }
  return env;
}

}  // namespace

int main(int argc, char** argv) {
  g_opt = parse_args(argc, argv);
  if (g_opt.script_path.empty()) {
    std::cerr << "fake-claude: no script (--fake-script FILE or FAKE_CLAUDE_SCRIPT)\n";
    return 2;
  }
  std::ifstream in(g_opt.script_path);
  std::stringstream text;
  text << in.rdbuf();
  g_script = json::parse(text.str(), nullptr, false);
  if (!in || !g_script.is_object()) {
    std::cerr << "fake-claude: cannot read script " << g_opt.script_path << '\n';
    return 2;
  }
  if (g_opt.version) {
    std::cout << g_script.value("version", "2.1.352 (Claude Code)") << '\n';
    return 0;
  }
  if (!g_opt.log_path.empty()) {
    g_log.open(g_opt.log_path, std::ios::app);
    log_line({{"argv", g_opt.argv}, {"cwd", current_dir()}, {"env", logged_env()}});
  }
  g_session = g_script.value("session_id", !g_opt.resume.empty() ? g_opt.resume : !g_opt.session_id.empty() ? g_opt.session_id : uuid4());

  if (g_script.contains("on_start") && !run_turn(g_script["on_start"], 0, false)) return 0;
  const json turns = g_script.value("turns", json::array());
  size_t turn = 0;
  for (;;) {
    json user;
    if (!g_pending_users.empty()) {
      user = g_pending_users.front();
      g_pending_users.pop_front();
    } else {
      Wait w = wait_for([](const json& v) { return type_of(v) == "user"; }, &user);
      if (w == Wait::eof) return 0;
      if (w == Wait::interrupted) {  // nothing running: just acknowledge
        answer_control(user);
        continue;
      }
    }
    if (turn >= turns.size()) {
      emit(result_line(true, "error_during_execution", "fake-claude: no scripted turn " + std::to_string(turn + 1), static_cast<int>(turn + 1)));
      ++turn;
      continue;
    }
    if (!run_turn(turns[turn], turn + 1)) return 0;
    ++turn;
  }
}
