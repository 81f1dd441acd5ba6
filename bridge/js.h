#pragma once
// Small Node-API helpers: the status names JavaScript sees as `code`, thrown
// errors, and the argument conversions every method shares.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <node_api.h>

namespace corvane_bridge::js {

// "InvalidArg" … "NoExternalBuffersAllowed", "Unknown" past the last one.
std::string_view status_name(napi_status s);

// An Error with `message` and `code`.
napi_value make_error(napi_env env, std::string_view message, std::string_view code);
// Throws unless an exception is already pending (that one stays).
void throw_error(napi_env env, std::string_view message, std::string_view code);
void throw_status(napi_env env, napi_status s, std::string_view message);

// Thrown conversion failures carry the failing call's status as code.
struct Failed {
  napi_status status;
  std::string message;
};

// Each converter throws `Failed` on a value of the wrong type.
std::string to_string(napi_env env, napi_value v);
std::optional<std::string> to_optional_string(napi_env env, napi_value v);
bool to_bool(napi_env env, napi_value v);
uint32_t to_u32(napi_env env, napi_value v);
std::vector<std::string> to_string_list(napi_env env, napi_value v);
std::string to_buffer_bytes(napi_env env, napi_value v);
// The Buffer's bytes in place, valid while the call that passed it runs.
std::string_view buffer_view(napi_env env, napi_value v);

napi_value undefined(napi_env env);
napi_value null(napi_env env);
napi_value string(napi_env env, std::string_view s);
napi_value number(napi_env env, double d);
napi_value boolean(napi_env env, bool b);
napi_value buffer(napi_env env, std::string_view bytes);

// Turns a non-ok status into `Failed`.
void check(napi_status s, std::string_view what);

}  // namespace corvane_bridge::js
