#pragma once
// The argument shapes of the tables' rows: each names the value its handler
// takes and reads it from a JavaScript value, throwing `js::Failed` on one of
// the wrong type. JavaScript thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <node_api.h>

#include "bridge/instance.h"
#include "bridge/js.h"

namespace corvane_bridge {

namespace arg {
struct Text {
  using type = std::string;
  static type read(napi_env env, napi_value v) { return js::to_string(env, v); }
};
struct OptText {
  using type = std::optional<std::string>;
  static type read(napi_env env, napi_value v) { return js::to_optional_string(env, v); }
};
struct Bool {
  using type = bool;
  static type read(napi_env env, napi_value v) { return js::to_bool(env, v); }
};
struct U32 {
  using type = uint32_t;
  static type read(napi_env env, napi_value v) { return js::to_u32(env, v); }
};
struct TextList {
  using type = std::vector<std::string>;
  static type read(napi_env env, napi_value v) { return js::to_string_list(env, v); }
};
// A Buffer's bytes in place, valid while the call runs.
struct Bytes {
  using type = std::string_view;
  static type read(napi_env env, napi_value v) { return js::buffer_view(env, v); }
};
struct Listener {
  using type = napi_value;
  static type read(napi_env env, napi_value v) {
    napi_valuetype t = napi_undefined;
    js::check(napi_typeof(env, v, &t), "listener");
    if (t != napi_function) throw js::Failed{napi_function_expected, "the listener must be a function"};
    return v;
  }
};
#ifdef CORVANE_BRIDGE_TEST_HOOKS
// An instance passed as an argument, as the test module's hooks take one.
struct Instance {
  using type = std::shared_ptr<Native>;
  static type read(napi_env env, napi_value v) { return instance(env, v); }
};
#endif
}  // namespace arg

}  // namespace corvane_bridge
