#include "tavik/hub/http_head.h"

namespace tavik::hub {

namespace http = boost::beast::http;

std::string response_head(const http::response_header<>& head) {
  std::string out;
  std::size_t n = 32 + head.reason().size();
  for (const auto& f : head) n += f.name_string().size() + f.value().size() + 4;
  out.reserve(n);
  unsigned v = head.version();
  unsigned code = head.result_int();
  out += "HTTP/";
  out += static_cast<char>('0' + v / 10);
  out += '.';
  out += static_cast<char>('0' + v % 10);
  out += ' ';
  out += static_cast<char>('0' + code / 100 % 10);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  out += head.reason();
  out += "\r\n";
  for (const auto& f : head) {
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace tavik::hub
