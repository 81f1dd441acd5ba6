#include "tavik/daemon/frames.h"

namespace tavik::daemon {

std::optional<InboundRequest> read_request(std::string_view text) {
  nlohmann::json v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto type = v.find("type");
  if (type == v.end() || !type->is_string() || *type != "request") return std::nullopt;
  auto id = v.find("id");
  auto method = v.find("method");
  if (id == v.end() || !id->is_string() || method == v.end() || !method->is_string()) return std::nullopt;
  InboundRequest r;
  r.id = id->get<std::string>();
  r.method = method->get<std::string>();
  if (auto p = v.find("params"); p != v.end()) r.params = std::move(*p);
  return r;
}

std::string response_frame(const std::string& id, const std::optional<nlohmann::json>& result,
                           const std::string& error) {
  std::string out = R"({"type":"response","id":)";
  out += nlohmann::json(id).dump();
  if (result) {
    out += R"(,"result":)";
    out += result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    out += R"(,"error":)";
    out += nlohmann::json(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out += '}';
  return out;
}

}  // namespace tavik::daemon
