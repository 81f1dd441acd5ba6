#pragma once
// `WireMsg`: the one message type of the daemon's WebSocket, hub links and hubs; a JSON object
// tagged by "type" (request, response, event, hello, paired, part). Plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json/error.h"
#include "base/json/schema.h"
#include "runner/protocol/event.h"
#include "runner/protocol/machine.h"

namespace runner::protocol {

struct WireMsg {
  struct Request {
    std::string id, method;
    nlohmann::json params;  // null when absent
    bool operator==(const Request&) const = default;
  };
  struct Response {
    std::string id;
    std::optional<nlohmann::json> result;
    std::optional<std::string> error;
    bool operator==(const Response&) const = default;
  };
  using Event = EventEnvelope;
  struct Hello {
    MachineInfo machine;
    bool operator==(const Hello&) const = default;
  };
  struct Paired {
    std::string token;
    bool operator==(const Paired&) const = default;
  };
  struct Part {
    std::string id;
    uint32_t index = 0;
    uint32_t count = 0;
    std::string data;  // base64 of one slice of the whole message's compact text
    bool operator==(const Part&) const = default;
  };

  using Variant = std::variant<Request, Response, Event, Hello, Paired, Part>;
  Variant v;

  WireMsg() = default;
  template <class K, class = std::enable_if_t<std::is_constructible_v<Variant, K&&> &&
                                              !std::is_same_v<std::decay_t<K>, WireMsg>>>
  WireMsg(K&& kind) : v(std::forward<K>(kind)) {}

  // The compact JSON text ("type" first, members in declared order, no white space).
  std::string to_json() const;
  size_t kind() const { return v.index(); }
  std::string_view kind_name() const;
  // The kind (0 to 5) of a "type" text, compared exactly.
  static base::json::Result<size_t> variant_of_tag(std::string_view tag);
  template <class K> bool is() const { return std::holds_alternative<K>(v); }
  template <class K> const K* get() const { return std::get_if<K>(&v); }
  template <class K> K* get() { return std::get_if<K>(&v); }
  bool operator==(const WireMsg&) const = default;
};

inline constexpr std::string_view kWireKinds[] = {"request", "response", "event", "hello", "paired", "part"};

// Writing cannot fail.
std::string serialize_wire_msg(const WireMsg& msg);
void serialize_wire_msg(const WireMsg& msg, std::string& out);
// The same text as an event's WireMsg, without copying the envelope into one.
void serialize_event_msg(const EventEnvelope& env, std::string& out);

// Reading: JSON text (WebSocket frames), bytes (HTTP bodies, joined parts), a parsed value
// (elements of an HTTP batch). Errors of the syntax and tag stage carry a position; errors
// in a kind's members do not.
base::json::Result<WireMsg> parse_wire_msg(std::string_view text);
base::json::Result<WireMsg> read_wire_msg_from_bytes(std::string_view bytes);
base::json::Result<WireMsg> read_wire_msg_from_value(nlohmann::json value);

// The two pretty forms for people.
std::string pretty_value(const nlohmann::json& value);

// Milliseconds since the Unix epoch from the wall clock (0 before the epoch).
uint64_t now_ms();
// 12 lower-case hexadecimal digits of a fresh random UUID (48 random bits).
std::string short_id();
// 32 lower-case hexadecimal digits of a fresh random version-4 UUID (split-message ids).
std::string uuid_simple();

constexpr auto json_schema(std::type_identity<WireMsg::Request>) {
  using namespace base::json;
  using K = WireMsg::Request;
  return record<K>("struct variant WireMsg::Request", field("id", &K::id).required(),
                   field("method", &K::method).required(), field("params", &K::params));
}
constexpr auto json_schema(std::type_identity<WireMsg::Response>) {
  using namespace base::json;
  using K = WireMsg::Response;
  return record<K>("struct variant WireMsg::Response", field("id", &K::id).required(),
                   field("result", &K::result).omit_if_none(), field("error", &K::error).omit_if_none());
}
constexpr auto json_schema(std::type_identity<WireMsg::Hello>) {
  using namespace base::json;
  using K = WireMsg::Hello;
  return record<K>("struct variant WireMsg::Hello", field("machine", &K::machine).required());
}
constexpr auto json_schema(std::type_identity<WireMsg::Paired>) {
  using namespace base::json;
  using K = WireMsg::Paired;
  return record<K>("struct variant WireMsg::Paired", field("token", &K::token).required());
}
constexpr auto json_schema(std::type_identity<WireMsg::Part>) {
  using namespace base::json;
  using K = WireMsg::Part;
  return record<K>("struct variant WireMsg::Part", field("id", &K::id).required(),
                   field("index", &K::index).required(), field("count", &K::count).required(),
                   field("data", &K::data).required());
}
constexpr auto json_schema(std::type_identity<WireMsg>) {
  using namespace base::json;
  // A "type" is never taken as a kind's number.
  return tagged<WireMsg>("type", "internally tagged enum WireMsg", &WireMsg::v, "", "request", "response",
                         "event", "hello", "paired", "part");
}

}  // namespace runner::protocol
