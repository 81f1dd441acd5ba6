#include "tavik/hub/http_request.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace tavik::hub {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Storage past this after a request is given back rather than kept for the next.
constexpr std::size_t kKeptStorage = 64 * 1024;

template <class T>
void clear_keeping_small(T& v) {
  if (v.capacity() > kKeptStorage)
    T().swap(v);
  else
    v.clear();
}

}  // namespace

HttpRequest::Piece HttpRequest::keep(std::string_view s) {
  Piece p{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(s.size())};
  text_.append(s);
  return p;
}

bool HttpRequest::keep_alive() const {
  // As a message's `keep_alive()`: its first Connection field and its version.
  auto connection = find(http::field::connection);
  if (version_ < 11) return connection && http::token_list{*connection}.exists("keep-alive");
  return !connection || !http::token_list{*connection}.exists("close");
}

std::optional<std::string_view> HttpRequest::find(http::field name) const {
  for (const auto& f : fields_)
    if (f.name == name) return piece(f.value);
  return std::nullopt;
}

std::optional<std::string_view> HttpRequest::find(std::string_view name) const {
  for (const auto& f : fields_)
    if (beast::iequals(piece(f.name_text), name)) return piece(f.value);
  return std::nullopt;
}

http::request<http::empty_body> HttpRequest::head_message() const {
  http::request<http::empty_body> m;
  if (method_ != http::verb::unknown)
    m.method(method_);
  else
    m.method_string(piece(method_text_));
  m.target(target());
  m.version(version_);
  for (const auto& f : fields_) m.insert(f.name, piece(f.name_text), piece(f.value));
  return m;
}

void HttpRequest::clear() {
  method_ = http::verb::unknown;
  version_ = 11;
  method_text_ = target_ = {};
  clear_keeping_small(text_);
  clear_keeping_small(body_);
  fields_.clear();
  if (fields_.capacity() > 256) std::vector<Field>().swap(fields_);
}

RequestParser::RequestParser(HttpRequest& into) : r_(into) { r_.clear(); }

void RequestParser::on_request_impl(http::verb method, string_view method_str, string_view target, int version,
                                    error_code&) {
  r_.method_ = method;
  r_.method_text_ = r_.keep(method_str);
  r_.target_ = r_.keep(target);
  r_.version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(http::field name, string_view name_string, string_view value, error_code&) {
  HttpRequest::Field f{name, r_.keep(name_string), {}};
  f.value = r_.keep(value);
  r_.fields_.push_back(f);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code&) {
  // The parser has held the length to its body limit already.
  if (content_length) r_.body_.reserve(static_cast<std::size_t>(*content_length));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  r_.body_.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  r_.body_.append(body.data(), body.size());
  return body.size();
}

}  // namespace tavik::hub
