#include "runner/hub/http_head.h"

namespace runner::hub {

namespace http = boost::beast::http;

namespace {

void status_line(std::string& out, unsigned v, unsigned code, std::string_view reason) {
  out += "HTTP/";
  out += static_cast<char>('0' + v / 10);
  out += '.';
  out += static_cast<char>('0' + v % 10);
  out += ' ';
  out += static_cast<char>('0' + code / 100 % 10);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  out += reason;
  out += "\r\n";
}

void field_line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

std::string response_head(http::status status, unsigned version, bool keep_alive, std::string_view content_type,
                          const std::vector<std::pair<std::string, std::string>>& fields, std::size_t length) {
  std::string_view reason = http::obsolete_reason(status);
  std::string out;
  std::size_t n = 96 + reason.size() + content_type.size();
  for (const auto& [k, v] : fields) n += k.size() + v.size() + 4;
  out.reserve(n);
  status_line(out, version, static_cast<unsigned>(status), reason);
  // What `keep_alive` writes on an empty field table: each version's default is said by nothing.
  if (version < 11 && keep_alive) field_line(out, "Connection", "keep-alive");
  if (version >= 11 && !keep_alive) field_line(out, "Connection", "close");
  if (!content_type.empty()) field_line(out, "Content-Type", content_type);
  for (const auto& [k, v] : fields) field_line(out, k, v);
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, length);
  field_line(out, "Content-Length", std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
  out += "\r\n";
  return out;
}

}  // namespace runner::hub
