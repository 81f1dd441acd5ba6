#pragma once
// One entry for every function and method: a row of the tables names the
// JavaScript name, the handler and the shape of its arguments; the entry reads
// them, finds the instance, runs the handler and makes its result the call's
// value, with every fault thrown to JavaScript.
//
// Thread safety: the JavaScript thread only.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <node_api.h>

#include "bridge/args.h"
#include "bridge/instance.h"
#include "bridge/js.h"
#include "bridge/settle.h"
#include "desktop-core/kernel/error.h"

namespace corvane_bridge {

struct Call {
  static constexpr size_t kMaxArgs = 4;
  napi_env env;
  napi_value self = nullptr;
  std::array<napi_value, kMaxArgs> args{};
};

Call call_info(napi_env env, napi_callback_info info, size_t declared);

struct BridgeError {
  std::string message;
  std::string code;
};

// Runs a callback body with the conversions' and faults' errors thrown to JavaScript.
template <class F>
napi_value guarded(napi_env env, F&& f) {
  try {
    return f();
  } catch (const js::Failed& e) {
    js::throw_status(env, e.status, e.message);
  } catch (const BridgeError& e) {
    js::throw_error(env, e.message, e.code);
  } catch (const std::exception& e) {
    js::throw_error(env, e.what(), "GenericFailure");
  } catch (...) {
    js::throw_error(env, "unknown fault", "GenericFailure");
  }
  return nullptr;
}

// "[Category:code] message", the category as its variant name.
std::string core_error_text(const dc::Error& e);

// A function or method is one row: its JavaScript name, its handler and the
// shape of its arguments. The one entry reads the arguments left to right (the
// first of the wrong type throws, with its conversion's code), then, for a
// method, the instance it was called on; only then does the handler run. What
// the handler gives back becomes the call's value: nothing is undefined, a
// body is a promise settled on the runtime, a JavaScript value is itself.
// Handlers that return a body must not be coroutines themselves: they hand
// their arguments by value to a body that is, so nothing refers to the call.

// What a handler has besides its arguments.
struct Ctx {
  napi_env env;
  const Call& call;
  std::shared_ptr<Native> n;  // the instance, for methods
};

enum class Receiver : uint8_t { kModule, kInstance };

template <class... Shape, size_t... I>
std::tuple<typename Shape::type...> read_args([[maybe_unused]] napi_env env, [[maybe_unused]] const Call& c,
                                              std::index_sequence<I...>) {
  // Braced: read in order.
  return std::tuple<typename Shape::type...>{Shape::read(env, c.args[I])...};
}

template <auto Handler, Receiver kOn, class... Shape>
napi_value entry(napi_env env, napi_callback_info info) {
  static_assert(sizeof...(Shape) <= Call::kMaxArgs);
  return guarded(env, [&]() -> napi_value {
    auto c = call_info(env, info, sizeof...(Shape));
    auto args = read_args<Shape...>(env, c, std::index_sequence_for<Shape...>{});
    Ctx ctx{env, c, nullptr};
    if constexpr (kOn == Receiver::kInstance) ctx.n = instance(env, c.self);
    auto run = [&] { return std::apply([&](auto&&... a) { return Handler(ctx, std::move(a)...); }, std::move(args)); };
    using R = decltype(run());
    if constexpr (std::is_void_v<R>) {
      run();
      return js::undefined(env);
    } else if constexpr (std::is_same_v<R, asio::awaitable<Settled>>) {
      // A method's instance stays alive while its body runs.
      return start_promise(env, kOn == Receiver::kInstance ? c.self : nullptr, run());
    } else {
      static_assert(std::is_same_v<R, napi_value>);
      return run();
    }
  });
}

struct Row {
  const char* name;
  napi_callback cb;
};

template <auto Handler, class... Shape>
constexpr Row function(const char* name) {
  return {name, &entry<Handler, Receiver::kModule, Shape...>};
}
template <auto Handler, class... Shape>
constexpr Row method(const char* name) {
  return {name, &entry<Handler, Receiver::kInstance, Shape...>};
}

// "writeLog" as its native name, "write_log", which registration errors show.
std::string native_name(std::string_view js_name);

}  // namespace corvane_bridge
