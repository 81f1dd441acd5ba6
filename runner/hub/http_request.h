#pragma once
// One HTTP request as the hub's server reads it, in storage a connection keeps
// from request to request: after the first few requests on a connection,
// reading one allocates nothing. `RequestParser` is Beast's own request parser
// (its grammar, limits and errors) with this storage in place of a message with
// a field table and a fresh body string.
//
// `read_plain_head` reads the head of an ordinary request (what clients send)
// without the parser and declines everything else, which the parser then reads:
// what it takes, the parser takes the same way.
//
// What the handlers ask of a request answers as `http::request` would: the
// first field of a name, keep-alive from the first Connection field and the
// version. Not thread-safe; one connection's task uses it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>

namespace runner::hub {

class HttpRequest {
 public:
  boost::beast::http::verb method() const { return method_; }
  std::string_view method_string() const { return piece(method_text_); }
  std::string_view target() const { return piece(target_); }
  unsigned version() const { return version_; }
  bool keep_alive() const;
  // The value of the first field of that name, or none.
  std::optional<std::string_view> find(boost::beast::http::field name) const;
  std::optional<std::string_view> find(std::string_view name) const;
  // The same, empty when there is none.
  std::string_view operator[](boost::beast::http::field name) const { return find(name).value_or(""); }
  std::string_view operator[](std::string_view name) const { return find(name).value_or(""); }
  const std::string& body() const { return body_; }
  // The fields in the order they came.
  struct FieldView {
    boost::beast::http::field name;
    std::string_view name_text, value;
  };
  std::size_t field_count() const { return fields_.size(); }
  FieldView field(std::size_t i) const { return {fields_[i].name, piece(fields_[i].name_text), piece(fields_[i].value)}; }

  // The request as a Beast message without its body, for the WebSocket upgrade.
  boost::beast::http::request<boost::beast::http::empty_body> head_message() const;

  // Forgets the request, keeping its storage unless a large one made it large.
  void clear();
  // Body bytes that follow a head `read_plain_head` took.
  void append_body(std::string_view piece) { body_.append(piece); }

 private:
  friend class RequestParser;
  friend struct PlainHeadReader;
  struct Piece {
    std::uint32_t at = 0, size = 0;
  };
  struct Field {
    boost::beast::http::field name;
    Piece name_text, value;
  };
  std::string_view piece(Piece p) const { return std::string_view(text_).substr(p.at, p.size); }
  Piece keep(std::string_view s);

  boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
  unsigned version_ = 11;
  Piece method_text_, target_;
  std::string text_;  // the method, target and every field's name and value, one after another
  std::vector<Field> fields_;
  std::string body_;
};

struct PlainHead {
  std::size_t size = 0;  // of the head, its empty line included
  std::uint64_t content_length = 0;
};

// The head at the start of `bytes` read into `into` when it is whole and plain:
// a request line of a method token, a target of visible ASCII and HTTP/1.0 or
// 1.1; fields with token names and values of visible ASCII, spaces and tabs;
// a Connection field of one token; no Transfer-Encoding or Proxy-Connection; at
// most one Content-Length, of digits, within `body_limit`; the head within
// `header_limit`. None otherwise, `into` left empty.
std::optional<PlainHead> read_plain_head(std::string_view bytes, std::size_t header_limit, std::uint64_t body_limit,
                                         HttpRequest& into);

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // Clears `into` and fills it as the request is parsed.
  explicit RequestParser(HttpRequest& into);

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb method, string_view method_str, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  HttpRequest& r_;
};

}  // namespace runner::hub
