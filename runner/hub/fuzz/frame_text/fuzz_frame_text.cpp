// The hub passes machines' replies and pages' requests on from their bytes
// when they are in the form it knows, and leaves the rest to the full reading.
// For any bytes, what those readers take is what the full reading gives: the
// same members with the same values, nothing more; and a message end found in
// a send body ends a whole JSON value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runner/hub/frame_text.h"

namespace {

namespace hub = runner::hub;
using json = nlohmann::json;

// The full reading, or a discarded value when it refuses.
json read(std::string_view t) {
  if (!json::accept(t)) return json::value_t::discarded;
  return json::parse(t);
}

void same_member(const json& j, const char* key, std::string_view text) {
  auto it = j.find(key);
  if (text.empty()) {
    if (it != j.end()) std::abort();
    return;
  }
  json v = read(text);
  if (v.is_discarded() || it == j.end() || *it != v) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view t(reinterpret_cast<const char*>(data), size);
  if (auto r = hub::response_view(t)) {
    json j = read(t);
    if (!j.is_object() || j.value("type", "") != "response" || j.value("id", json()) != json(std::string(r->id)))
      std::abort();
    for (auto& [k, v] : j.items())
      if (k != "type" && k != "id" && k != "result" && k != "error") std::abort();
    if (read(r->result) != j.value("result", json()) || read(r->error) != j.value("error", json())) std::abort();
  }
  if (auto d = hub::single_part(t)) {
    json j = read(t);
    if (!j.is_object() || j.size() != 5 || j.value("type", "") != "part" || !j.value("id", json()).is_string() ||
        j.value("index", json()) != 0 || j.value("count", json()) != 1 || j.value("data", json()) != json(std::string(*d)))
      std::abort();
  }
  if (auto v = hub::request_view(t)) {
    json j = read(t);
    if (!j.is_object()) std::abort();
    same_member(j, "type", v->type);
    same_member(j, "id", v->id);
    same_member(j, "method", v->method);
    same_member(j, "params", v->params);
    same_member(j, "machine_id", v->machine_id);
  }
  std::string plain;
  if (hub::plain_text(t, plain) && read(t) != json(plain)) std::abort();
  std::size_t end = hub::link_frame_end(t, 0);
  if (end != std::string_view::npos && (end > t.size() || read(t.substr(0, end)).is_discarded())) std::abort();
  return 0;
}
