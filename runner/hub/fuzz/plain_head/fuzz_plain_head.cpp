// The hub reads request heads from anyone who reaches its port with its own
// reader. For any bytes, what `read_plain_head` takes Beast's parser takes the
// same way (method, target, version, every field in order, keep-alive, the body
// length and where the head ends); what it declines it leaves empty. Never a
// crash, a hang or a read past the bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "runner/hub/http_request.h"

namespace {

namespace hub = runner::hub;

std::string describe(const hub::HttpRequest& r) {
  std::string t;
  t += r.method_string();
  t += '|' + std::to_string(static_cast<int>(r.method())) + '|';
  t += r.target();
  t += '|' + std::to_string(r.version()) + (r.keep_alive() ? "|keep\n" : "|close\n");
  for (std::size_t i = 0; i < r.field_count(); ++i) {
    auto f = r.field(i);
    t += std::to_string(static_cast<int>(f.name)) + '|';
    t += f.name_text;
    t += '|';
    t += f.value;
    t += '\n';
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the limits, so that both sides meet them too.
  const std::size_t header_limit = 64 + (data[0] & 0x0f) * 512;
  const std::uint64_t body_limit = (data[0] >> 4) * 100;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  hub::HttpRequest plain;
  auto h = hub::read_plain_head(bytes, header_limit, body_limit, plain);
  if (!h) {
    if (!plain.target().empty() || plain.field_count() != 0 || !plain.method_string().empty()) std::abort();
    return 0;
  }
  if (h->size > bytes.size() || h->size > header_limit || h->content_length > body_limit) std::abort();
  if (bytes.substr(h->size - 4, 4) != "\r\n\r\n" || bytes.substr(0, h->size - 2).find("\r\n\r\n") != std::string_view::npos)
    std::abort();

  hub::HttpRequest parsed;
  hub::RequestParser p(parsed);
  p.header_limit(static_cast<std::uint32_t>(header_limit));
  p.body_limit(body_limit);
  p.eager(false);
  boost::beast::error_code ec;
  std::size_t used = p.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  // The plain reader took a head the parser refuses or reads differently.
  if (ec || !p.is_header_done() || used != h->size) std::abort();
  // Its body is read by that length: the parser must not read it in chunks or to the end.
  if (p.chunked() || p.content_length().value_or(0) != h->content_length) std::abort();
  if (!p.content_length() && h->content_length != 0) std::abort();
  if (describe(parsed) != describe(plain)) std::abort();
  return 0;
}
