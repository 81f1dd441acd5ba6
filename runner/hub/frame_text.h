#pragma once
// The frames the hub passes on from their own bytes: what it reads of a page's
// request and of a machine's reply when they are in written form (see
// base/json/written_form.h), and the texts it writes for the other side. A frame
// in any other form is left to the full reading, which gives the same bytes.
// Pure functions; any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace runner::hub {

// The page's form of a machine's reply: members in byte order of their names, as
// a sorted writer gives them. `result` and `error` are JSON texts in written form.
std::string page_response(std::string_view request_id, std::string_view machine_id, std::string_view result,
                          std::string_view error);

// What a machine is sent for a page's request: the request's own compact form.
std::string machine_request(std::string_view relayed, std::string_view method, std::string_view params);

// A reply as daemons write it: {"type":"response","id":"…"} with "result" and then
// "error" when present, all in written form and the id without escapes.
struct ResponseView {
  std::string_view id;
  std::string_view result = "null", error = "null";
  std::size_t end = 0;  // just after its closing brace
};
// The whole of `t` is such a reply.
std::optional<ResponseView> response_view(std::string_view t);

// The data of a whole message in one part, as links send each of theirs over HTTP:
// {"type":"part","id":"…","index":0,"count":1,"data":"…"} and nothing else.
std::optional<std::string_view> single_part(std::string_view t);

// The members of a page's frame that the relay reads, as the texts of their values
// (empty when absent). Only for a frame in written form but for the order of its
// members, each named once.
struct RequestView {
  std::string_view type, id, method, params, machine_id;
};
std::optional<RequestView> request_view(std::string_view t);

// A string member's value without escapes: false when it has escapes (or is not whole).
bool plain_text(std::string_view value, std::string& out);

// Where the message at `pos` of a send body ends when the hub can take it from its
// bytes (a reply or a one-part message as links write them, or any value in written
// form); npos otherwise.
std::size_t link_frame_end(std::string_view text, std::size_t pos);

}  // namespace runner::hub
