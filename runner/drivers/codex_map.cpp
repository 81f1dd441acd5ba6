/*
 * Translates between the app server's JSON and the runner's messages. Notifications go through
 * `map_delta_text` first and through `map_notification` if that declines; both update the
 * `TurnState` the caller passes in and locks. That state gathers final texts, usage and the last
 * error over a turn until "turn/completed" empties them into one `TurnDone`. Server requests go
 * through `classify_request`, and the person's decision or answers return through
 * `approval_result` or `answers_result`. Nothing here writes to the server, but mapping a finished
 * image item may read a file from disk.
 */
#include "base/json/member.h"
#include "runner/drivers/codex_map.h"

#include "base/json/json.h"
#include "base/utf8.h"
#include "runner/drivers/claude.h"
#include "runner/drivers/tool_output.h"

namespace runner::drivers::codex {

namespace {

// The few fields a text delta needs. All are optional, so a line that lacks one still reads.
struct DeltaParams {
  std::optional<std::string> threadId, itemId, delta;
};
struct DeltaLine {
  std::string method;
  // Read only to notice that a line is a request, which `map_delta_text` must leave alone.
  std::optional<nlohmann::json> id;
  std::optional<DeltaParams> params;
};

constexpr auto json_schema(std::type_identity<DeltaParams>) {
  using namespace base::json;
  return record<DeltaParams>("struct DeltaParams", field("threadId", &DeltaParams::threadId),
                             field("itemId", &DeltaParams::itemId), field("delta", &DeltaParams::delta))
      .only_object();
}
constexpr auto json_schema(std::type_identity<DeltaLine>) {
  using namespace base::json;
  return record<DeltaLine>("struct DeltaLine", field("method", &DeltaLine::method).required(),
                           field("id", &DeltaLine::id), field("params", &DeltaLine::params))
      .only_object();
}

}  // namespace

using nlohmann::json;
using protocol::AgentEvent;
using protocol::ToolImage;

namespace {

using base::json::member;
constexpr auto& text = base::json::text_member;
using base::json::text_or;
using base::json::copy_or_null;
// Treats a missing, non-string or blank value alike as none, so callers need a single check: "
// Yes " gives "Yes" and "   " gives nullopt.
std::optional<std::string> trimmed(const json& o, const char* k) {
  auto* t = text(o, k);
  if (!t) return std::nullopt;
  auto s = base::utf8::trim(*t);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// Strict about the type: 1 or "true" gives nullopt, so the caller's own default applies.
std::optional<bool> boolean(const json& o, const char* k) {
  auto* m = member(o, k);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

// The tool name and input of an item type, none for items that are not tools.
std::optional<std::pair<std::string, json>> tool_of(const std::string& type, const json& item) {
  if (type == "commandExecution")
    return std::pair{std::string("shell"), json{{"command", copy_or_null(item, "command")}, {"cwd", copy_or_null(item, "cwd")}}};
  if (type == "fileChange") return std::pair{std::string("edit"), json{{"changes", copy_or_null(item, "changes")}}};
  // Names are "server.tool": server "files" with tool "read" gives "files.read", and with both
  // missing "mcp.tool".
  if (type == "mcpToolCall")
    return std::pair{text_or(item, "server", "mcp") + "." + text_or(item, "tool", "tool"), copy_or_null(item, "arguments")};
  if (type == "dynamicToolCall")
    return std::pair{text_or(item, "namespace", "tool") + "." + text_or(item, "tool", "call"),
                     copy_or_null(item, "arguments")};
  if (type == "imageGeneration")
    return std::pair{std::string("image_generation"), json{{"prompt", copy_or_null(item, "revisedPrompt")}}};
  // These keep the item type as the tool name and pass the whole item as input.
  if (type == "webSearch" || type == "imageView") return std::pair{type, item};
  return std::nullopt;
}

DriverMsg tool_end(const std::string& type, const json& item, std::uint64_t limit) {
  // An item without a status counts as completed.
  std::string status = text_or(item, "status", "completed");
  bool exit_ok = true;
  // A non-zero exit code means failure even when the status is "completed". A missing or
  // non-integer code leaves the verdict to the status.
  if (auto* ec = member(item, "exitCode"); ec && (ec->is_number_integer() || ec->is_number_unsigned()))
    exit_ok = ec->is_number_unsigned() ? ec->get<std::uint64_t>() == 0 : ec->get<std::int64_t>() == 0;
  std::string output;
  std::vector<ToolImage> images;
  bool ok = status == "completed" && exit_ok;
  if (type == "commandExecution") {
    output = text_or(item, "aggregatedOutput", "");
  } else if (type == "fileChange") {
    // The output of an edit is its list of paths, one per line, without the changes themselves.
    if (auto* ch = member(item, "changes"); ch && ch->is_array()) {
      for (const auto& c : *ch) {
        if (auto* p = text(c, "path")) output += (output.empty() ? "" : "\n") + *p;
      }
    }
  } else if (type == "webSearch") {
    output = status;
  } else if (type == "imageView") {
    auto* p = text(item, "path");
    output = p ? *p : std::string();
    if (p) {
      // A file that yields no image is simply left out; the path remains as the output.
      if (auto img = read_image_file(*p)) images.push_back(std::move(*img));
    }
  } else if (type == "mcpToolCall" || type == "dynamicToolCall") {
    auto* r = member(item, "result");
    // A non-null "result" wins over "contentItems"; the two are not merged.
    ToolOutput out = (r && !r->is_null()) ? tool_output(*r, limit) : tool_output(copy_or_null(item, "contentItems"), limit);
    output = std::move(out.text);
    images = std::move(out.images);
    // The error message is used only when the call gave no text, so it does not replace partial
    // output.
    if (output.empty()) {
      if (auto* e = member(item, "error")) {
        if (auto* m = text(*e, "message")) output = *m;
      }
    }
  } else if (type == "imageGeneration") {
    // The output is the first of these that is there: the failure's type, the saved path, the
    // revised prompt, the status.
    auto* failure = member(item, "failure");
    const std::string* ft = failure ? text(*failure, "type") : nullptr;
    if (ft) output = *ft;
    else if (auto* sp = text(item, "savedPath")) output = *sp;
    else if (auto* rp = text(item, "revisedPrompt")) output = *rp;
    else output = status;
    std::optional<ToolImage> img;
    if (auto* r = text(item, "result")) img = image_from_data_url(*r);
    std::optional<std::string> saved;
    if (auto* sp = text(item, "savedPath")) saved = *sp;
    // Data in "result" wins; the saved file is read only when there is none.
    if (auto i = image_item(std::move(img), saved)) images.push_back(std::move(*i));
    // Replaces the verdict reached above: for this type a status other than "completed" is still a
    // success, unless it is "failed" or a failure is given.
    ok = (!failure || failure->is_null()) && status != "failed";
  }
  // The cut to `limit` comes last, so it holds for the output of each type.
  return AgentEvent::ToolEnd{text_or(item, "id", ""), ok, truncate(output, limit), std::move(images)};
}

// An option without a usable label is dropped, as there would be nothing to show or choose.
std::optional<protocol::QuestionOption> question_option(const json& o) {
  auto label = trimmed(o, "label");
  if (!label) return std::nullopt;
  protocol::QuestionOption opt;
  opt.label = *label;
  opt.description = trimmed(o, "description");
  auto rec = boolean(o, "recommended");
  // An explicit flag wins, even when it is false; only without one is the label's wording
  // consulted.
  opt.recommended = rec ? *rec : claude::is_recommended_label(*label);
  return opt;
}

}  // namespace

// Dumping keeps the JSON type in the key: the number 7 gives 7 and the string "7" gives the same
// digit in quotes, so the two do not collide. Parking and withdrawal must both build their keys
// here.
std::string request_key(const json& id) { return id.dump(); }

// Turns the access level into an approval policy and a sandbox. A level other than the three named
// ones takes the last branch, which asks under "untrusted".
json thread_params(const LaunchSpec& spec) {
  json p = json::object();
  p["cwd"] = spec.cwd;
  // Set only by the branches that choose "workspace-write", the sandbox whose network key is
  // written below.
  bool network = false;
  if (spec.access == "read_only") {
    p["approvalPolicy"] = "never";
    p["sandbox"] = "read-only";
  } else if (spec.access == "full") {
    // Of the granular prompts only MCP elicitations stay on; they arrive as
    // "mcpServer/elicitation/request".
    p["approvalPolicy"] = {{"granular",
                            {{"sandbox_approval", false},
                             {"rules", false},
                             {"skill_approval", false},
                             {"request_permissions", false},
                             {"mcp_elicitations", true}}}};
    p["sandbox"] = "danger-full-access";
  } else if (spec.access == "edit") {
    p["approvalPolicy"] = "on-request";
    p["sandbox"] = "workspace-write";
    network = true;
  } else {
    p["approvalPolicy"] = "untrusted";
    p["sandbox"] = "workspace-write";
    network = true;
  }
  // Its sandbox could not run a single command inside ours, which keeps it instead.
  if (!spec.own_sandbox) p["sandbox"] = "danger-full-access";
  json config = json::object();
  // Left out when the sandbox was just replaced, since the key configures "workspace-write" only.
  // Access "edit" without `own_sandbox` thus gives "on-request", "danger-full-access" and no
  // network key.
  if (network && spec.own_sandbox) config["sandbox_workspace_write.network_access"] = true;
  // Unset options are omitted rather than sent as null, which leaves the choice to the server.
  if (spec.effort) config["model_reasoning_effort"] = *spec.effort;
  p["config"] = std::move(config);
  if (spec.model) p["model"] = *spec.model;
  if (spec.instructions) p["developerInstructions"] = *spec.instructions;
  return p;
}

// The three kinds of request expect different words for one decision: `AllowSession` is
// "acceptForSession", "approved_for_session", or an accept with a "persist" note.
json approval_result(const Approval& a, Decision d) {
  switch (a.kind) {
    case Approval::Kind::Current:
      return {{"decision", d == Decision::Allow ? "accept" : d == Decision::AllowSession ? "acceptForSession" : "decline"}};
    case Approval::Kind::Legacy:
      return {{"decision", d == Decision::Allow ? "approved" : d == Decision::AllowSession ? "approved_for_session" : "denied"}};
    case Approval::Kind::Elicitation:
      break;
  }
  if (d == Decision::Deny) return {{"action", "decline"}, {"content", nullptr}};
  json r = {{"action", "accept"}, {"content", json::object()}};
  // The session form is sent only if the request offered it; otherwise `AllowSession` becomes a
  // plain accept for this one request.
  bool session = std::find(a.persist.begin(), a.persist.end(), "session") != a.persist.end();
  if (d == Decision::AllowSession && session) r["_meta"] = {{"persist", "session"}};
  return r;
}

// Wraps each list of texts in an object of its own: q1 with "Yes" becomes {"answers": {"q1":
// {"answers": ["Yes"]}}}.
json answers_result(const Answers& answers) {
  json all = json::object();
  for (const auto& [id, texts] : answers) all[id] = {{"answers", texts}};
  return {{"answers", std::move(all)}};
}

std::vector<protocol::QuestionItem> question_items(const json& params) {
  std::vector<protocol::QuestionItem> out;
  auto* qs = member(params, "questions");
  if (!qs || !qs->is_array()) return out;
  // Counts skipped questions too, so a made-up id reflects the place in the request: if the first
  // of two is dropped, the second is still "q2".
  std::size_t position = 0;
  for (const auto& q : *qs) {
    ++position;
    auto prompt = trimmed(q, "question");
    // "prompt" stands in only when "question" is missing or not a string. A blank "question" drops
    // the entry.
    if (!prompt && !text(q, "question")) prompt = trimmed(q, "prompt");
    if (!prompt) continue;
    protocol::QuestionItem item;
    item.prompt = *prompt;
    auto id = trimmed(q, "id");
    item.id = id ? *id : "q" + std::to_string(position);
    item.header = trimmed(q, "header");
    auto ms = boolean(q, "multiSelect");
    // Both spellings are accepted, with the camel-case one first; if neither is a boolean, one
    // choice is allowed.
    if (!ms) ms = boolean(q, "multi_select");
    item.multi_select = ms.value_or(false);
    if (auto* opts = member(q, "options"); opts && opts->is_array()) {
      for (const auto& o : *opts) {
        if (auto opt = question_option(o)) item.options.push_back(std::move(*opt));
      }
    }
    // Without a usable option there is nothing to pick, so the question is dropped. If that
    // empties the list, `server_request` replies without asking anyone.
    if (item.options.empty()) continue;
    out.push_back(std::move(item));
  }
  return out;
}

// Decides by method name what a request becomes. Approvals leave here with a null request id,
// which the caller must fill in before parking them.
ServerRequest classify_request(std::string_view method, const json& params, std::int64_t now_seconds) {
  using K = Approval::Kind;
  if (method == "item/commandExecution/requestApproval") {
    // The person sees the command itself where there is one, then the reason, then a fixed phrase.
    auto* c = text(params, "command");
    std::string title = c ? *c : text_or(params, "reason", "run a command");
    return PermissionAsk{"shell", std::move(title), Approval{K::Current, {}, nullptr}};
  }
  if (method == "item/fileChange/requestApproval")
    return PermissionAsk{"edit", text_or(params, "reason", "edit files"), Approval{K::Current, {}, nullptr}};
  if (method == "execCommandApproval") {
    std::string title;
    // Here the command is an array of arguments, joined with spaces for the title only: ["git",
    // "status"] reads "git status". Non-string elements are skipped.
    if (auto* c = member(params, "command"); c && c->is_array()) {
      for (const auto& e : *c) {
        if (!e.is_string()) continue;
        if (!title.empty()) title += ' ';
        title += e.get_ref<const std::string&>();
      }
    }
    return PermissionAsk{"shell", std::move(title), Approval{K::Legacy, {}, nullptr}};
  }
  if (method == "applyPatchApproval") return PermissionAsk{"edit", "apply a patch", Approval{K::Legacy, {}, nullptr}};
  if (method == "mcpServer/elicitation/request") {
    // A form with fields to fill in cannot be answered by allow or deny, so it is declined at
    // once. Only a request without fields, a plain confirmation, reaches a person.
    const json* props = nullptr;
    if (auto* s = member(params, "requestedSchema")) props = member(*s, "properties");
    if (props && props->is_object() && !props->empty()) return DirectReply{{{"action", "decline"}, {"content", nullptr}}};
    Approval a{K::Elicitation, {}, nullptr};
    // Remembers how long the server offers to keep the consent; `approval_result` checks this list
    // for "session".
    if (auto* meta = member(params, "_meta")) {
      if (auto* persist = member(*meta, "persist"); persist && persist->is_array()) {
        for (const auto& p : *persist)
          if (p.is_string()) a.persist.push_back(p.get<std::string>());
      }
    }
    return PermissionAsk{"mcp:" + text_or(params, "serverName", "mcp"), text_or(params, "message", "confirm"), std::move(a)};
  }
  if (method == "item/tool/requestUserInput") return QuestionAsk{question_items(params)};
  // A clock before 1970 is reported as 0 rather than as a negative time.
  if (method == "currentTime/read") return DirectReply{{{"currentTimeAt", now_seconds < 0 ? 0 : now_seconds}}};
  // JSON-RPC's "method not found" code. Replying to unknown requests keeps the server from waiting
  // on them.
  return ErrorReply{-32601, "unsupported headless request"};
}

bool map_notification_item(const std::set<std::string>& items, std::string_view id) {
  return items.find(std::string(id)) != items.end();
}

std::optional<ToolImage> image_from_data_url(std::string_view t) {
  if (t.empty()) return std::nullopt;
  ToolImage img;
  constexpr std::string_view marker = ";base64,";
  std::size_t at = std::string_view::npos;
  // For "data:image/jpeg;base64,AAAA" the marker is found at 15, so the type is the ten characters
  // from 5 and the data starts at 23. Text that does not start with "data:" is taken as bare data
  // and labelled PNG.
  if (t.starts_with("data:")) at = t.find(marker, 5);
  std::string_view data;
  if (at != std::string_view::npos) {
    img.mime_type = std::string(t.substr(5, at - 5));
    data = t.substr(at + marker.size());
  } else {
    img.mime_type = "image/png";
    data = t;
  }
  // The limit is compared with the length of the encoded text, not of the decoded bytes. A larger
  // image is still returned, with its type and the flag but no data.
  if (data.size() > kImageDataLimit) img.omitted = true;
  else img.data = std::string(data);
  return img;
}

// An image marked as omitted counts as present too, so its file is not read either.
std::optional<ToolImage> image_item(std::optional<ToolImage> image, const std::optional<std::string>& path) {
  if (image) return image;
  if (path) return read_image_file(*path);
  return std::nullopt;
}

std::optional<std::vector<DriverMsg>> map_delta_text(std::string_view text, TurnState& st) {
  // A cheap test that spares other lines the parse. It looks at the first 64 bytes only; a delta
  // whose method comes later is declined and ends up in `map_notification` with the same result.
  if (text.substr(0, 64).find("\"item/") == std::string_view::npos) return std::nullopt;
  auto r = base::json::read_text<DeltaLine>(text);
  // nullopt hands the line back for the full parse, whereas an empty vector below means it was
  // handled and there is nothing to send.
  if (!r || r->id || !r->params) return std::nullopt;
  const std::string& method = r->method;
  bool message = method == "item/agentMessage/delta";
  bool reasoning = method.starts_with("item/reasoning/") && method.ends_with("Delta");
  if (!message && !reasoning) return std::nullopt;
  auto& p = *r->params;
  std::vector<DriverMsg> out;
  if (p.threadId && st.thread_id && *p.threadId != *st.thread_id) return out;
  std::string delta = p.delta ? std::move(*p.delta) : std::string();
  if (reasoning) {
    out.emplace_back(AgentEvent::Reasoning{std::move(delta)});
    return out;
  }
  st.streamed = true;
  std::optional<std::string> phase;
  // A delta carries only its item's id; whether that item is commentary was recorded when it
  // started.
  if (p.itemId && map_notification_item(st.commentary_items, *p.itemId)) phase = "commentary";
  out.emplace_back(AgentEvent::TextDelta{std::move(delta), std::move(phase)});
  return out;
}

std::vector<DriverMsg> map_notification(std::string_view method, const json& params, TurnState& st) {
  std::vector<DriverMsg> out;
  // Only a notification that names a different thread is dropped. One without a thread id passes,
  // as does everything before the thread is known.
  if (auto* tid = text(params, "threadId"); tid && st.thread_id && *tid != *st.thread_id) return out;

  // Covers the deltas that `map_delta_text` declined; the two mappings must be kept in step.
  if (method == "item/agentMessage/delta") {
    st.streamed = true;
    std::optional<std::string> phase;
    if (auto* id = text(params, "itemId"); id && map_notification_item(st.commentary_items, *id)) phase = "commentary";
    out.emplace_back(AgentEvent::TextDelta{text_or(params, "delta", ""), std::move(phase)});
  } else if (method.starts_with("item/reasoning/") && method.ends_with("Delta")) {
    out.emplace_back(AgentEvent::Reasoning{text_or(params, "delta", "")});
  } else if (method == "error") {
    std::string message;
    auto* e = member(params, "error");
    if (auto* m = e ? text(*e, "message") : nullptr) message = *m;
    else message = text_or(params, "message", "error");
    // An error the server will retry is reported at once and not kept. Any other waits in
    // `last_error` for "turn/completed", which uses it if it brings no message of its own.
    if (boolean(params, "willRetry").value_or(false)) out.emplace_back(AgentEvent::Retrying{std::move(message)});
    else st.last_error = std::move(message);
  } else if (method == "turn/started") {
    auto* turn = member(params, "turn");
    auto* id = turn ? text(*turn, "id") : nullptr;
    // A start without an id clears the old one, so steering cannot name a turn that is over.
    st.turn_id = id ? std::optional<std::string>(*id) : std::nullopt;
  } else if (method == "turn/completed") {
    st.turn_id.reset();
    st.commentary_items.clear();
    const json* turn = member(params, "turn");
    const json empty = json::object();
    // A missing "turn" is read as an empty object, whose empty status falls through to "failed".
    const json& t = turn ? *turn : empty;
    std::string status = text_or(t, "status", "");
    DriverMsg::TurnDone done;
    if (status == "interrupted") {
      done.outcome = "aborted";
    } else if (status == "completed") {
      done.outcome = "completed";
      // Messages are joined by a blank line: "A" and "B" give "A", an empty line, "B". With none
      // collected, `text` stays unset.
      if (!st.final_texts.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < st.final_texts.size(); ++i) joined += (i ? "\n\n" : "") + st.final_texts[i];
        done.text = std::move(joined);
      }
    } else {
      done.outcome = "failed";
      auto* e = member(t, "error");
      if (auto* m = e ? text(*e, "message") : nullptr) {
        done.error = *m;
        st.last_error.reset();
      } else {
        done.error = std::exchange(st.last_error, std::nullopt);
      }
    }
    st.final_texts.clear();
    // Handed over and cleared in one step, so a turn without usage figures does not repeat those
    // of the turn before.
    done.usage = std::exchange(st.usage, std::nullopt);
    out.emplace_back(std::move(done));
  } else if (method == "thread/tokenUsage/updated") {
    // Each update replaces the one before, so the turn reports the latest figures and not a sum.
    st.usage = copy_or_null(params, "tokenUsage");
  } else if (method == "item/started" || method == "item/completed") {
    const json* item = member(params, "item");
    if (!item || !item->is_object()) return out;
    std::string type = text_or(*item, "type", "");
    bool started = method == "item/started";
    auto tool = tool_of(type, *item);
    if (tool) {
      if (started) {
        // Text completed before a tool call was not the closing answer. Clearing at each tool
        // start leaves only the messages after the last one for `TurnDone`.
        st.final_texts.clear();
        out.emplace_back(AgentEvent::ToolStart{text_or(*item, "id", ""), std::move(tool->first), std::move(tool->second)});
      } else {
        out.push_back(tool_end(type, *item, st.output_limit));
      }
    } else if (type == "agentMessage") {
      auto* id = text(*item, "id");
      bool commentary_phase = text_or(*item, "phase", "") == "commentary";
      if (started) {
        // Recorded for the deltas that follow, which do not carry the phase. The set is emptied
        // when the turn completes.
        if (commentary_phase && id) st.commentary_items.insert(*id);
        // Separates this message from text already streamed in the turn; the first message gets no
        // blank line before it.
        if (st.streamed) {
          std::optional<std::string> phase;
          if (commentary_phase) phase = "commentary";
          out.emplace_back(AgentEvent::TextDelta{"\n\n", std::move(phase)});
        }
      } else {
        // The completed item may lack the phase, so the record from its start counts as well.
        bool commentary = commentary_phase || (id && map_notification_item(st.commentary_items, *id));
        auto* t = text(*item, "text");
        // Commentary and blank messages stay out of the final text. The trim is only a test; the
        // text is kept as it came.
        if (!commentary && t && !base::utf8::trim(*t).empty()) st.final_texts.push_back(*t);
      }
    }
  }
  return out;
}

}  // namespace runner::drivers::codex
