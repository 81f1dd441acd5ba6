#pragma once
// The head of a hub response in the bytes Beast's writer gives it, formed in one
// string: the answers to polls and sends are a string body written with their
// head in one socket write, without the serializer's buffer walk per field.
// Pure; any thread.
#include <charconv>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

namespace runner::hub {

// The status line and the fields, up to and with the empty line, of a response as
// the hub fills one (see `write_out`), formed without a field table: the
// connection field `keep_alive` calls for, the content type when given, `fields`
// (each named once) and the length of a `length`-byte body.
std::string response_head(boost::beast::http::status status, unsigned version, bool keep_alive,
                          std::string_view content_type,
                          const std::vector<std::pair<std::string, std::string>>& fields, std::size_t length);

}  // namespace runner::hub
