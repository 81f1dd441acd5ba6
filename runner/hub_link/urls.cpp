#include "runner/hub_link/urls.h"

namespace runner::hub_link {

namespace {
std::string_view drop_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
base::Error bad_scheme(std::string_view url) {
  return base::make_error("hub url must start with http(s):// or ws(s)://: {}", url);
}
}  // namespace

base::Result<std::string> ws_url(std::string_view url, std::string_view path) {
  std::string_view s = drop_slashes(url);
  std::string base;
  if (starts(s, "https://"))
    base = "wss://" + std::string(s.substr(8));
  else if (starts(s, "http://"))
    base = "ws://" + std::string(s.substr(7));
  else if (starts(s, "ws://") || starts(s, "wss://"))
    base = std::string(s);
  else
    return bad_scheme(url);
  return base + std::string(path);
}

}  // namespace runner::hub_link

namespace runner::hub_link {

base::Result<std::string> http_url(std::string_view url) {
  std::string_view s = url;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  if (starts("wss://")) return "https://" + std::string(s.substr(6));
  if (starts("ws://")) return "http://" + std::string(s.substr(5));
  if (starts("https://") || starts("http://")) return std::string(s);
  return base::make_error("hub url must start with http(s):// or ws(s)://: {}", url);
}

}  // namespace runner::hub_link
