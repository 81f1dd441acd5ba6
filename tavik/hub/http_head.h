#pragma once
// The head of a hub response in the bytes Beast's writer gives it, formed in one
// string: the answers to polls and sends are a string body written with their
// head in one socket write, without the serializer's buffer walk per field.
// Pure; any thread.
#include <string>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

namespace tavik::hub {

// The status line and the fields in their order, up to and with the empty line.
std::string response_head(const boost::beast::http::response_header<>& head);

}  // namespace tavik::hub
