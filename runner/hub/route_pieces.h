#pragma once
// What the hub's routes answer before it is written (`Out`), and the pieces of a
// request they read: its query's credentials, its JSON body, percent-encoded
// segments. Pure; any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/written_form.h"
#include "runner/hub/http_request.h"

namespace runner::hub {

namespace http = boost::beast::http;
using Request = HttpRequest;

// What a route answers, before it is written.
struct Out {
  http::status status = http::status::ok;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::filesystem::path> file;  // streamed instead of `body`
};

inline Out plain(http::status s, std::string body = {}, std::string type = {}) {
  Out o;
  o.status = s;
  o.body = std::move(body);
  if (!o.body.empty() && type.empty()) type = "text/plain; charset=utf-8";
  o.content_type = std::move(type);
  return o;
}

// Visible ASCII, spaces and tabs only.
inline bool visible_or_blank(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == ' ' || c == '\t' || (c > 0x20 && c < 0x7f))) return false;
  return true;
}

// A Content-Type that names JSON: application/json or application/…+json.
bool is_json_type(std::string_view ct);

// Reads a JSON body into `T`: 415, 400 or 422 with a reason line on failure.
template <class T>
std::optional<T> read_json_body(const Request& req, Out& rejection) {
  if (!is_json_type(req[http::field::content_type])) {
    rejection = plain(http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`\n");
    return std::nullopt;
  }
  // Written form is JSON: the full check is left for the bodies it does not cover.
  if (!base::json::is_written_form(req.body()) && !nlohmann::json::accept(req.body())) {
    rejection = plain(http::status::bad_request, "Failed to parse the request body as JSON\n");
    return std::nullopt;
  }
  auto r = T::from_text(req.body());
  if (!r.ok()) {
    rejection = plain(http::status::unprocessable_entity,
                      "Failed to deserialize the JSON body into the target type: " + fmt::format("{:#}", r.error()) + "\n");
    return std::nullopt;
  }
  return std::move(r.value());
}

struct AuthQuery {
  std::optional<std::string> token, code, machine_id;
};

// Nothing when the query cannot be read (a key given twice, bad UTF-8).
std::optional<AuthQuery> read_auth_query(std::string_view q);

// Bytes that are not UTF-8 make the text unreadable.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space);

// `s` with every `from` replaced by `to`.
std::string replace_all(std::string s, std::string_view from, std::string_view to);

}  // namespace runner::hub
