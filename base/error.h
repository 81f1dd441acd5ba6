#pragma once
// The error chain and `Result<T>`.
//
// An `Error` is a message with an optional cause, itself an `Error`, so a
// failure reads from what the caller was doing down to what the system said:
//   "read /a/b: open /a/b: No such file or directory".
// `fmt::format("{}", e)` prints the outermost message only; `"{:#}"` prints the
// whole chain joined by ": ". Errors made from a system call carry the
// `strerror` text and the errno value.
//
// `Result<T, E = Error>` holds either a `T` or an `E`; `Result<void, E>` is
// success or an `E`. It is the one result type of the tree: the desktop core
// names it with its categorised error as `E`. `.context(...)` on a failed
// result wraps its error in a new message (for `E = Error` only).
//
// Thread safety: `Error` and `Result` are values; distinct objects may be used
// from any thread, and a shared `const` object may be read concurrently
// (causes are shared immutable nodes).
#include <cerrno>
#include <exception>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  // An error with an empty message; mostly for containers and defaults.
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The `strerror` text of `errnum`, carrying `errnum` itself.
  static Error from_errno(int errnum);
  // The message of the exception in flight (call only inside a catch block).
  static Error from_current_exception();

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The errno carried by this error or the nearest cause that has one, else 0.
  int os_error() const;
  // The innermost cause (this error when it has none).
  const Error& root() const;

  // Every message from the outermost down, joined by ": ".
  std::string chain() const;

  // This error as the cause of a new one.
  Error context(std::string message) const& { return Error(std::move(message), *this); }
  Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }
  template <typename... A>
  Error wrap(fmt::format_string<A...> f, A&&... args) && {
    return std::move(*this).context(fmt::format(f, std::forward<A>(args)...));
  }
  template <typename... A>
  Error wrap(fmt::format_string<A...> f, A&&... args) const& {
    return context(fmt::format(f, std::forward<A>(args)...));
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
};

// A new error from a format string: `make_error("unknown method `{}`", m)`.
template <typename... A>
Error make_error(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

// "{context}: {strerror(errnum)}": the context as the message, the system
// error as its cause. `sys_error(errno, "open {}", path)`.
template <typename... A>
Error sys_error(int errnum, fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...), Error::from_errno(errnum));
}

std::ostream& operator<<(std::ostream& os, const Error& e);  // the whole chain

template <typename T, typename E = Error>
class [[nodiscard]] Result;

namespace detail {
template <typename T>
struct IsResult : std::false_type {};
template <typename T, typename E>
struct IsResult<Result<T, E>> : std::true_type {};
}  // namespace detail

// `E` is the error value: `Error` here; the desktop core uses its categorised
// error. The context helpers exist only for `Error`, which has a chain to wrap.
template <typename T, typename E>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, E>, "Result<E, E> is ambiguous");

 public:
  using value_type = T;
  using error_type = E;

  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, E> &&
                                        !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  // On failure, wrap the error: `read_file(p).context("read {}", p)`.
  template <typename... A>
    requires std::is_same_v<E, Error>
  Result context(fmt::format_string<A...> f, A&&... args) && {
    if (!ok()) return std::move(*this).error().context(fmt::format(f, std::forward<A>(args)...));
    return std::move(*this);
  }
  // Same, with the message built only on failure: `.with_context([&]{ return ...; })`.
  template <typename F>
    requires std::is_same_v<E, Error>
  Result with_context(F&& make_message) && {
    if (!ok()) return std::move(*this).error().context(std::string(make_message()));
    return std::move(*this);
  }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  Result() = default;
  Result(E error) : error_(std::make_unique<E>(std::move(error))) {}
  Result(const Result& o) : error_(o.error_ ? std::make_unique<E>(*o.error_) : nullptr) {}
  Result(Result&&) noexcept = default;
  Result& operator=(const Result& o) {
    error_ = o.error_ ? std::make_unique<E>(*o.error_) : nullptr;
    return *this;
  }
  Result& operator=(Result&&) noexcept = default;

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

  template <typename... A>
    requires std::is_same_v<E, Error>
  Result context(fmt::format_string<A...> f, A&&... args) && {
    if (!ok()) return std::move(*this).error().context(fmt::format(f, std::forward<A>(args)...));
    return std::move(*this);
  }
  template <typename F>
    requires std::is_same_v<E, Error>
  Result with_context(F&& make_message) && {
    if (!ok()) return std::move(*this).error().context(std::string(make_message()));
    return std::move(*this);
  }

 private:
  // One pointer: a success costs no room for an error it does not hold.
  std::unique_ptr<E> error_;
};

// Success of `Result<void>`: `return base::ok();`.
inline Result<void> ok() { return {}; }

}  // namespace base

// Propagate a failed result of any error type: `BASE_TRY(write(fd, ...));`
// The error must convert to the enclosing function's result.
#define BASE_TRY(expr)                                          \
  do {                                                          \
    if (auto base_try_r_ = (expr); !base_try_r_.ok())           \
      return std::move(base_try_r_).error();                    \
  } while (0)

#define BASE_CONCAT_INNER_(a, b) a##b
#define BASE_CONCAT_(a, b) BASE_CONCAT_INNER_(a, b)
// Declare-or-return: `BASE_ASSIGN_OR_RETURN(auto text, read_file(p));`
#define BASE_ASSIGN_OR_RETURN(lhs, expr) \
  BASE_ASSIGN_OR_RETURN_IMPL_(BASE_CONCAT_(base_aor_, __LINE__), lhs, expr)
#define BASE_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)      \
  auto tmp = (expr);                                     \
  if (!tmp.ok()) return std::move(tmp).error();          \
  lhs = std::move(tmp).value()

// `{}` prints the message, `{:#}` the whole chain joined by ": ".
template <>
struct fmt::formatter<base::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for base::Error");
    return it;
  }
  template <typename Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    if (alternate) return fmt::format_to(ctx.out(), "{}", e.chain());
    return fmt::format_to(ctx.out(), "{}", e.message());
  }
};
