#pragma once
// The reading error of every typed JSON reader, and the exact wording of its messages.
// JsonError is thrown inside the kit; the public readers turn it into a base::Error.
// Plain values; no shared state.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.h"

namespace base::json {

struct JsonError {
  std::string message;
  uint64_t line = 0;    // 1-based; 0 means the error has no position
  uint64_t column = 0;  // bytes from the start of the line

  bool has_position() const { return line != 0; }
  // The message alone, or "{message} at line {line} column {column}".
  std::string to_string() const;
  bool operator==(const JsonError&) const = default;
};

// What a reader met, for the first placeholder of invalid-type and invalid-value errors.
struct Found {
  enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Seq, Map };
  Kind kind = Kind::Null;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  std::string_view s;

  static Found null() { return {}; }
  static Found boolean(bool v) { Found f; f.kind = Kind::Bool; f.b = v; return f; }
  static Found unsigned_(uint64_t v) { Found f; f.kind = Kind::Unsigned; f.u = v; return f; }
  static Found signed_(int64_t v) { Found f; f.kind = Kind::Signed; f.i = v; return f; }
  static Found floating(double v) { Found f; f.kind = Kind::Float; f.d = v; return f; }
  static Found string(std::string_view v) { Found f; f.kind = Kind::String; f.s = v; return f; }
  static Found seq() { Found f; f.kind = Kind::Seq; return f; }
  static Found map() { Found f; f.kind = Kind::Map; return f; }

  // "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
  std::string describe() const;
};

// Fixed syntax messages of the text reader.
enum class Syntax : uint8_t {
  EofValue, EofList, EofObject, EofString, ExpectedValue, ExpectedIdent, ExpectedColon,
  ExpectedListCommaOrEnd, ExpectedObjectCommaOrEnd, KeyMustBeString, TrailingComma,
  TrailingCharacters, InvalidNumber, NumberOutOfRange, InvalidEscape, InvalidUnicode,
  ControlChar, LoneLeadingSurrogate, UnexpectedEndOfHexEscape, RecursionLimit,
};
std::string_view syntax_message(Syntax s);

JsonError invalid_type(const Found& found, std::string_view expected);
JsonError invalid_value(const Found& found, std::string_view expected);
JsonError invalid_length(uint64_t count, std::string_view expected);
JsonError missing_field(std::string_view name);
JsonError duplicate_field(std::string_view name);
JsonError unknown_variant(std::string_view given, std::span<const std::string_view> names);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
// "{expecting} with N elements" ("with 1 element").
std::string with_elements(std::string_view expecting, size_t n);
// "N elements in sequence" ("1 element in sequence").
std::string elements_in_sequence(size_t n);

// Number and string forms used inside found-descriptions.
std::string float_form(double v);
std::string quoted_form(std::string_view s);

// Every reader returns the host's one Result. Its error is the JsonError's
// text ("{message}" or "{message} at line L column C"), ready to become the
// cause of the caller's context: `std::move(r).error().context("parse {}")`.
template <class T>
using Result = base::Result<T>;

base::Error to_error(const JsonError& e);

}  // namespace base::json
