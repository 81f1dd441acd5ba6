#include "bridge/js.h"

#include <array>
#include <cstring>

namespace corvane_bridge::js {

std::string_view status_name(napi_status s) {
  static constexpr std::array<std::string_view, 22> kNames = {
      "InvalidArg",         "ObjectExpected",        "StringExpected",
      "NameExpected",       "FunctionExpected",      "NumberExpected",
      "BooleanExpected",    "ArrayExpected",         "GenericFailure",
      "PendingException",   "Cancelled",             "EscapeCalledTwice",
      "HandleScopeMismatch", "CallbackScopeMismatch", "QueueFull",
      "Closing",            "BigintExpected",        "DateExpected",
      "ArrayBufferExpected", "DetachableArraybufferExpected", "WouldDeadlock",
      "NoExternalBuffersAllowed"};
  int n = static_cast<int>(s);
  if (n >= 1 && n <= 22) return kNames[n - 1];
  if (n == 0) return "Ok";
  return "Unknown";
}

napi_value make_error(napi_env env, std::string_view message, std::string_view code) {
  napi_value msg = nullptr, c = nullptr, err = nullptr;
  napi_create_string_utf8(env, message.data(), message.size(), &msg);
  napi_create_string_utf8(env, code.data(), code.size(), &c);
  napi_create_error(env, nullptr, msg, &err);
  if (err) napi_set_named_property(env, err, "code", c);
  return err;
}

void throw_error(napi_env env, std::string_view message, std::string_view code) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (pending) return;
  napi_value err = make_error(env, message, code);
  if (err) napi_throw(env, err);
}

void throw_status(napi_env env, napi_status s, std::string_view message) {
  throw_error(env, message, status_name(s));
}

void check(napi_status s, std::string_view what) {
  if (s != napi_ok) throw Failed{s, std::string(what)};
}

namespace {
napi_valuetype type_of(napi_env env, napi_value v) {
  napi_valuetype t = napi_undefined;
  check(napi_typeof(env, v, &t), "typeof failed");
  return t;
}
// Strings from JavaScript are bounded only by the engine; the copy is exact.
std::string read_string(napi_env env, napi_value v) {
  // Most texts are short: one pass into a stack buffer. The engine writes whole
  // characters only (at most 4 bytes each), so a count this far below the room
  // is the whole string; a longer one is measured and read again.
  char small[256];
  size_t got = 0;
  check(napi_get_value_string_utf8(env, v, small, sizeof small, &got), "expected a string");
  if (got + 4 < sizeof small) return std::string(small, got);
  size_t len = 0;
  check(napi_get_value_string_utf8(env, v, nullptr, 0, &len), "expected a string");
  std::string out(len, '\0');
  check(napi_get_value_string_utf8(env, v, out.data(), len + 1, &got), "expected a string");
  out.resize(got);
  return out;
}
}  // namespace

std::string to_string(napi_env env, napi_value v) { return read_string(env, v); }

std::optional<std::string> to_optional_string(napi_env env, napi_value v) {
  auto t = type_of(env, v);
  if (t == napi_undefined || t == napi_null) return std::nullopt;
  return read_string(env, v);
}

bool to_bool(napi_env env, napi_value v) {
  bool b = false;
  check(napi_get_value_bool(env, v, &b), "expected a boolean");
  return b;
}

uint32_t to_u32(napi_env env, napi_value v) {
  uint32_t n = 0;
  check(napi_get_value_uint32(env, v, &n), "expected a number");
  return n;
}

std::vector<std::string> to_string_list(napi_env env, napi_value v) {
  bool is_array = false;
  check(napi_is_array(env, v, &is_array), "expected an array");
  if (!is_array) throw Failed{napi_array_expected, "expected an array"};
  uint32_t n = 0;
  check(napi_get_array_length(env, v, &n), "expected an array");
  std::vector<std::string> out;
  out.reserve(n < 4096 ? n : 4096);
  for (uint32_t i = 0; i < n; ++i) {
    napi_value e = nullptr;
    check(napi_get_element(env, v, i, &e), "array element");
    out.push_back(read_string(env, e));
  }
  return out;
}

std::string_view buffer_view(napi_env env, napi_value v) {
  bool is_buffer = false;
  check(napi_is_buffer(env, v, &is_buffer), "expected a Buffer");
  if (!is_buffer) throw Failed{napi_invalid_arg, "expected a Buffer"};
  void* data = nullptr;
  size_t len = 0;
  check(napi_get_buffer_info(env, v, &data, &len), "expected a Buffer");
  return std::string_view(static_cast<const char*>(data), len);
}

std::string to_buffer_bytes(napi_env env, napi_value v) { return std::string(buffer_view(env, v)); }

napi_value undefined(napi_env env) {
  napi_value v = nullptr;
  napi_get_undefined(env, &v);
  return v;
}
napi_value null(napi_env env) {
  napi_value v = nullptr;
  napi_get_null(env, &v);
  return v;
}
napi_value string(napi_env env, std::string_view s) {
  napi_value v = nullptr;
  check(napi_create_string_utf8(env, s.data(), s.size(), &v), "string conversion");
  return v;
}
napi_value number(napi_env env, double d) {
  napi_value v = nullptr;
  check(napi_create_double(env, d, &v), "number conversion");
  return v;
}
napi_value boolean(napi_env env, bool b) {
  napi_value v = nullptr;
  check(napi_get_boolean(env, b, &v), "boolean conversion");
  return v;
}
napi_value buffer(napi_env env, std::string_view bytes) {
  napi_value v = nullptr;
  void* data = nullptr;
  check(napi_create_buffer_copy(env, bytes.size(), bytes.data(), &data, &v), "buffer conversion");
  return v;
}

}  // namespace corvane_bridge::js
