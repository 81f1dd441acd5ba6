/*
 * Turns the two forms in which pi lists its models, an RPC reply and a printed table, into JSON
 * entries with an id, a name and, where known, the provider as description. Both parsers drop
 * duplicates by the "provider/model" id and keep the first. The probe reader handles the RPC side:
 * it stores the current model and hands the raw list reply to whoever waits on the shared state.
 * The two replies are handled independently, so they may come in either order.
 */
#include "runner/drivers/pi_models.h"
#include "base/ascii.h"

#include <set>

#include "base/utf8.h"
#include "runner/drivers/output_loop.h"

namespace runner::drivers::oneshot {

using nlohmann::json;

namespace {

// The pointer leads into `o` and is valid only while that value lives unchanged.
const std::string* text(const json& o, const char* k) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(k);
  return (it != o.end() && it->is_string()) ? &it->get_ref<const std::string&>() : nullptr;
}


// "modelId" is used only when "id" is missing or not a string. The result may be empty after
// trimming, so callers must check.
std::optional<std::string> raw_id(const json& record) {
  const std::string* id = text(record, "id");
  if (!id) id = text(record, "modelId");
  if (!id) return std::nullopt;
  return std::string(base::utf8::trim(*id));
}

using base::ascii::iequals;

// Removes terminal colour and cursor codes, so that "ESC[1mm1" is read as "m1".
std::string strip_escapes(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\x1b') {
      out += t[i];
      continue;
    }
    if (i + 1 >= t.size()) break;
    if (t[i + 1] == '[') {
      // Such a sequence runs up to its first character between '@' and '~'. If none follows, the
      // rest of the text is dropped with it.
      size_t j = i + 2;
      while (j < t.size() && !(t[j] >= '@' && t[j] <= '~')) ++j;
      i = j;  // the final character is dropped with the sequence
    }
    // ESC and any other character: only the ESC goes.
  }
  return out;
}

// Splits at Unicode white space, not just at blanks. Trimming the rest of the line shows whether a
// gap starts here and how many bytes it takes.
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < line.size();) {
    auto rest = line.substr(i);
    auto trimmed = base::utf8::trim_start(rest);
    if (trimmed.size() != rest.size()) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
      i += rest.size() - trimmed.size();
      continue;
    }
    cur += line[i++];
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

bool separator_line(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    if (line[i] == ' ' || line[i] == '-' || line[i] == '=') {
      ++i;
    } else if (line.substr(i).starts_with("\xE2\x94\x80") || line.substr(i).starts_with("\xE2\x95\x90")) {
      // Both line-drawing characters take three bytes in UTF-8.
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

bool yes_no(std::string_view w) {
  return iequals(w, "no") || iequals(w, "yes") || iequals(w, "true") || iequals(w, "false");
}

}  // namespace

// Provider "acme" and id "m1" give "acme/m1". A provider that is blank or contains white space is
// left out, giving "m1", while an id with either defect rejects the record.
std::optional<std::string> pi_model_qualified_id(const json& record) {
  auto id = raw_id(record);
  if (!id || id->empty() || base::utf8::has_white_space(*id)) return std::nullopt;
  if (auto* p = text(record, "provider")) {
    auto provider = base::utf8::trim(*p);
    if (!provider.empty() && !base::utf8::has_white_space(provider)) return std::string(provider) + "/" + *id;
  }
  return id;
}

// None means the reply was a refusal or held no list; an empty vector means that a list came
// without a usable model. A reply without a "success" member is accepted.
std::optional<std::vector<json>> parse_pi_rpc_models(const json& reply, const std::optional<std::string>& current) {
  if (auto it = reply.find("success"); reply.is_object() && it != reply.end() && it->is_boolean() && !it->get<bool>())
    return std::nullopt;
  const json* list = nullptr;
  if (auto d = reply.is_object() ? reply.find("data") : reply.end(); reply.is_object() && d != reply.end()) {
    if (d->is_object()) {
      if (auto m = d->find("models"); m != d->end() && m->is_array()) list = &*m;
    } else if (d->is_array()) {
      list = &*d;
    }
  }
  if (!list) return std::nullopt;
  std::vector<json> out;
  std::set<std::string> taken;
  for (const auto& r : *list) {
    auto q = pi_model_qualified_id(r);
    if (!q || !taken.insert(*q).second) continue;
    // Safe to dereference, because the qualified id above could not exist without a raw one.
    std::string raw = *raw_id(r);
    json e = json::object();
    e["id"] = *q;
    auto* n = text(r, "name");
    auto name = n ? base::utf8::trim(*n) : std::string_view();
    e["name"] = name.empty() ? raw : std::string(name);
    if (auto* p = text(r, "provider"); p && !base::utf8::trim(*p).empty()) e["description"] = std::string(base::utf8::trim(*p));
    // The current model may be given with or without its provider, so both "acme/m1" and "m1"
    // match.
    if (current && (*current == *q || *current == raw)) e["default"] = true;
    out.push_back(std::move(e));
  }
  // Moves the first default entry to the front and keeps the order of the others. If the front
  // entry is a default already, nothing moves.
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i].contains("default")) {
      if (!out[0].contains("default")) {
        json d = std::move(out[i]);
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
        out.insert(out.begin(), std::move(d));
      }
      break;
    }
  }
  return out;
}

// Keeps ordinary output from passing as a model: "Error:" fails by its last character, "--help" by
// its first, and "..." or "/" for want of a letter or digit.
bool looks_like_model_id(std::string_view w) {
  if (w.empty() || w.front() == '-' || w.back() == '.' || w.back() == ':') return false;
  bool alnum = false;
  for (char c : w) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (letter) {
      alnum = true;
      continue;
    }
    if (std::string_view("+-./:@_").find(c) == std::string_view::npos) return false;
  }
  return alnum;
}

std::vector<json> parse_pi_list_models(std::string_view table) {
  std::string clean = strip_escapes(table);
  std::vector<json> out;
  std::set<std::string> taken;
  bool header = false;
  size_t start = 0;
  // The `<=` lets a last line without a line feed through; after it, `start` is one past the size
  // and the loop ends.
  while (start <= clean.size()) {
    size_t nl = clean.find('\n', start);
    if (nl == std::string::npos) nl = clean.size();
    std::string_view line(clean.data() + start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::utf8::trim(line);
    if (line.empty()) continue;
    auto w = words_of(line);
    bool row = false;
    if (w.size() >= 2 && iequals(w[0], "provider") && iequals(w[1], "model")) {
      header = true;
      continue;
    } else if (separator_line(line)) {
      continue;
    } else if (w.size() > 5 && yes_no(w[4])) {
      row = yes_no(w[5]);
    } else if (header && w.size() == 2) {
      row = true;
    }
    if (!row || !looks_like_model_id(w[0]) || !looks_like_model_id(w[1])) continue;
    std::string q = w[0] + "/" + w[1];
    if (!taken.insert(q).second) continue;
    out.push_back({{"id", q}, {"name", w[1]}, {"description", w[0]}});
  }
  return out;
}

namespace {

// pi's answers to the two requests of the probe.
class PiProbeOutput final : public OutputProtocol {
 public:
  explicit PiProbeOutput(std::shared_ptr<PiProbeShared> sh) : sh_(std::move(sh)) {}

  bool take(nlohmann::json& v) override {
    auto* type = text(v, "type");
    if (!type || *type != "response") return true;
    auto* id = text(v, "id");
    auto* command = text(v, "command");
    // Either the request id or the command name identifies a reply. One that matches both requests
    // counts as the state reply only.
    bool state = (id && *id == kPiStateRequestId) || (command && *command == "get_state");
    bool models = !state && ((id && *id == kPiModelsRequestId) || (command && *command == "get_available_models"));
    if (state) {
      auto s = v.find("success");
      // A refused or incomplete state reply leaves the current model unset and reading goes on, as
      // the list is useful without it.
      if (s != v.end() && s->is_boolean() && !s->get<bool>()) return true;
      auto d = v.find("data");
      if (d == v.end() || !d->is_object() || !d->contains("model")) return true;
      if (auto q = pi_model_qualified_id((*d)["model"])) {
        std::lock_guard lk(sh_->m);
        sh_->current_model = *q;
      }
    } else if (models) {
      // The sender is taken out under the lock and used outside it, so the list is delivered at
      // most once; a second reply finds no sender and is dropped.
      std::optional<base::async::OneshotSender<nlohmann::json>> tx;
      {
        std::lock_guard lk(sh_->m);
        tx = std::exchange(sh_->models_reply, std::nullopt);
      }
      if (tx) tx->send(std::move(v));
    }
    return true;
  }

  // An agent that ended without answering ends the wait for its answer too.
  void ended() override {
    std::lock_guard lk(sh_->m);
    sh_->models_reply.reset();
  }

 private:
  std::shared_ptr<PiProbeShared> sh_;
};

}  // namespace

// The pipe and the shared state are taken by value, so this coroutine keeps them alive while
// `read_output` works on references.
boost::asio::awaitable<void> pi_probe_reader(base::process::Pipe out, std::shared_ptr<PiProbeShared> sh) {
  PiProbeOutput output(std::move(sh));
  co_await read_output(out, output);
}

}  // namespace runner::drivers::oneshot
