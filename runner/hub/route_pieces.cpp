#include "runner/hub/route_pieces.h"

#include "base/ascii.h"
#include "base/percent.h"
#include "base/query.h"
#include "base/utf8.h"

namespace runner::hub {

bool is_json_type(std::string_view ct) {
  std::string_view t = ct.substr(0, ct.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  constexpr std::string_view app = "application/";
  if (t.size() < app.size() || !base::ascii::iequals(t.substr(0, app.size()), app)) return false;
  return base::ascii::iequals(t, "application/json") || base::ascii::iequals(t.substr(t.size() - 5), "+json");
}

std::optional<AuthQuery> read_auth_query(std::string_view q) {
  AuthQuery out;
  auto pairs = base::query::parse_text(q);
  if (!pairs) return std::nullopt;
  for (auto& [key, value] : *pairs) {
    std::optional<std::string>* slot = nullptr;
    if (key == "token") slot = &out.token;
    if (key == "code") slot = &out.code;
    if (key == "machine_id") slot = &out.machine_id;
    if (!slot) continue;
    if (*slot) return std::nullopt;
    *slot = std::move(value);
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
  std::string out = base::percent::decode(s, plus_is_space ? base::percent::Plus::kSpace : base::percent::Plus::kLiteral);
  if (!base::utf8::valid(out)) return std::nullopt;
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace runner::hub
