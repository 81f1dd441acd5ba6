#include "runner/hub/http_request.h"

#include <array>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace runner::hub {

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

namespace {

// Bytes of a plain head: a token's (RFC 9110 tchar), and a field value's
// (visible ASCII, space and tab).
constexpr unsigned char kToken = 1, kValue = 2;
constexpr std::array<unsigned char, 256> kKinds = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0x21; c < 0x7f; ++c) t[c] = kValue;
  t[' '] = t['\t'] = kValue;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kToken;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kToken;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kToken;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] |= kToken;
  return t;
}();

bool all_of_kind(std::string_view s, unsigned char kind) {
  for (char c : s)
    if (!(kKinds[static_cast<unsigned char>(c)] & kind)) return false;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

struct PlainHeadReader {
  static std::optional<PlainHead> read(std::string_view bytes, std::size_t header_limit, std::uint64_t body_limit,
                                       HttpRequest& r) {
    std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos || end + 4 > header_limit) return std::nullopt;
    r.clear();
    // The head is kept whole: every piece of the request is a range of it.
    r.text_.assign(bytes.data(), end + 2);
    auto taken = take(r);
    if (!taken || *taken > body_limit) {
      r.clear();
      return std::nullopt;
    }
    return PlainHead{end + 4, *taken};
  }

  static HttpRequest::Piece piece_of(std::string_view head, std::string_view part) {
    return {static_cast<std::uint32_t>(part.data() - head.data()), static_cast<std::uint32_t>(part.size())};
  }

  // The content length of the head in `r.text_` (each line with its CRLF), or none to decline it.
  static std::optional<std::uint64_t> take(HttpRequest& r) {
    std::string_view head = r.text_;
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos || sp == 0 || !all_of_kind(line.substr(0, sp), kToken)) return std::nullopt;
    std::string_view method = line.substr(0, sp);
    line.remove_prefix(sp + 1);
    sp = line.find(' ');
    if (sp == std::string_view::npos || sp == 0) return std::nullopt;
    std::string_view target = line.substr(0, sp);
    for (char c : target)
      if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    std::string_view version = line.substr(sp + 1);
    if (version == "HTTP/1.1")
      r.version_ = 11;
    else if (version == "HTTP/1.0")
      r.version_ = 10;
    else
      return std::nullopt;
    r.method_ = http::string_to_verb(method);
    r.method_text_ = piece_of(head, method);
    r.target_ = piece_of(head, target);
    std::optional<std::uint64_t> length;
    // Each field line: a token, a colon, value bytes up to its CRLF.
    const char* p = head.data() + eol + 2;
    const char* const end = head.data() + head.size();
    auto kind = [](char c) { return kKinds[static_cast<unsigned char>(c)]; };
    while (p < end) {
      const char* name_at = p;
      while (p < end && (kind(*p) & kToken)) ++p;
      if (p == name_at || p == end || *p != ':') return std::nullopt;
      std::string_view name(name_at, static_cast<std::size_t>(p - name_at));
      const char* value_at = ++p;
      while (p < end && (kind(*p) & kValue)) ++p;
      if (end - p < 2 || p[0] != '\r' || p[1] != '\n') return std::nullopt;
      std::string_view value(value_at, static_cast<std::size_t>(p - value_at));
      p += 2;
      while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
      while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
      http::field f = http::string_to_field(name);
      if (f == http::field::transfer_encoding || f == http::field::proxy_connection) return std::nullopt;
      if (f == http::field::connection && (value.empty() || !all_of_kind(value, kToken))) return std::nullopt;
      if (f == http::field::content_length) {
        if (length || value.empty() || value.size() > 18) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : value) {
          if (c < '0' || c > '9') return std::nullopt;
          n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        length = n;
      }
      r.fields_.push_back({f, piece_of(head, name), piece_of(head, value)});
    }
    return length.value_or(0);
  }
};

std::optional<PlainHead> read_plain_head(std::string_view bytes, std::size_t header_limit, std::uint64_t body_limit,
                                         HttpRequest& into) {
  return PlainHeadReader::read(bytes, header_limit, body_limit, into);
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

}  // namespace runner::hub
