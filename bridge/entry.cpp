// The one entry's non-template parts: reading a call's arguments, the core's
// error text and the native names registration errors show (entry.h).
// JavaScript thread only.
#include "bridge/entry.h"

namespace corvane_bridge {

Call call_info(napi_env env, napi_callback_info info, size_t declared) {
  // Checked before the fetch, which writes up to this many values into the fixed-size args array.
  if (declared > Call::kMaxArgs) throw js::Failed{napi_invalid_arg, "too many declared arguments"};
  Call c{env};
  size_t argc = declared;
  napi_status s = napi_get_cb_info(env, info, &argc, declared ? c.args.data() : nullptr, &c.self, nullptr);
  if (s != napi_ok) throw js::Failed{s, "Failed to initialize napi function call."};
  // argc now holds the count the caller passed. With 1 passed of 3 declared, slots 1 and 2 become
  // undefined; with 5 passed the loop does not run, and the extras were not copied.
  for (size_t i = argc; i < declared; ++i) c.args[i] = js::undefined(env);
  return c;
}

std::string core_error_text(const dc::Error& e) {
  // Indexed by the category's numeric value, so the order must follow the enum; a value past the
  // end reads as Internal.
  static constexpr std::string_view kNames[] = {"Auth",     "Permission", "Validation", "NotFound", "Conflict",
                                                "Quota",    "RateLimit",  "Network",    "Host",     "Internal"};
  auto i = static_cast<size_t>(e.category);
  std::string_view name = i < std::size(kNames) ? kNames[i] : kNames[std::size(kNames) - 1];
  return "[" + std::string(name) + ":" + e.code + "] " + e.message;
}

// Each ASCII capital becomes an underscore and its lowercase letter: "readURL" gives "read_u_r_l",
// and a leading capital gives a leading underscore.
std::string native_name(std::string_view js_name) {
  std::string out;
  for (char ch : js_name) {
    if (ch >= 'A' && ch <= 'Z') {
      out.push_back('_');
      out.push_back(static_cast<char>(ch - 'A' + 'a'));
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace corvane_bridge
