#pragma once
// The positioned pull reader over JSON text (or bytes that must hold UTF-8 JSON).
// One reader per reading; it keeps no state beyond it. Faults throw JsonError inside the kit
// (the public read functions turn them into Result values).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/content.h"
#include "base/json/depth.h"
#include "base/json/error.h"

namespace base::json {

class TextReader {
 public:
  explicit TextReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  struct Number {
    enum Kind : uint8_t { U, I, F } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0;
    Found found() const {
      return kind == U ? Found::unsigned_(u) : kind == I ? Found::signed_(i) : Found::floating(d);
    }
  };

  // Iteration state of one object or array.
  struct Obj {
    bool first = true;
    std::string_view reserved;  // a tag name that must not reappear (direct reading of a union)
    std::string scratch;        // keys with escapes
  };
  struct Arr {
    bool first = true;
  };

  // --- positions and faults ---
  void place(JsonError& e, const char* at) const;
  [[noreturn]] void fail_peek(Syntax s) const;  // at the offending byte (counted)
  [[noreturn]] void fail_here(Syntax s) const;  // just after the consumed bytes
  [[noreturn]] void fail_data(JsonError e) const;

  // --- whitespace ---
  int peek_ws() {
    while (p_ < end_) {
      char c = *p_;
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++p_;
        continue;
      }
      return static_cast<unsigned char>(c);
    }
    return -1;
  }
  int peek_ws_value() {  // where a value must begin
    int b = peek_ws();
    if (b < 0) fail_peek(Syntax::EofValue);
    return b;
  }

  // --- nesting ---
  void enter() {
    if (--depth_ == 0) {
      ++depth_;
      fail_peek(Syntax::RecursionLimit);
    }
  }
  void leave() { ++depth_; }

  // --- scalars (the cursor stands on the first byte) ---
  Number parse_number();
  void parse_ident(const char* rest);
  // Reads a string (cursor on the opening quote) into `out` (replaced).
  void parse_string(std::string& out);
  // Reads a string; returns a view of the input when it holds no escape, else of `scratch`.
  std::string_view parse_string_view(std::string& scratch);
  // Fails with invalid type: consumes a scalar to describe it, leaves [ and { in place.
  [[noreturn]] void fail_type(std::string_view expected);

  // --- containers (commas, closing brackets and their faults) ---
  bool next_element(Arr& a);
  bool next_key(Obj& o, std::string_view& key);
  void colon();
  void end_seq();
  void end_map();
  // After a data fault inside a container: consume what the container's end would.
  void settle_seq();
  void settle_map();

  // Skips one value; `limited` applies the nesting limit (values that would be buffered).
  void skip_value(bool limited);
  // Skips the scalar whose first byte `b` the cursor stands on (`scratch` for its escapes).
  void skip_scalar(int b, std::string& scratch);
  void parse_content(Content& out);
  void parse_json(nlohmann::json& out);
  // Only whitespace may follow the top-level value.
  void finish();

  // Positions an unpositioned data error the way an enclosing container level does.
  void fix(JsonError& e, bool in_array) {
    if (e.has_position() || optimistic_) return;
    if (in_array) settle_seq(); else settle_map();
    place(e, p_);
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = static_cast<int>(max_nesting) + 1;
  int optimistic_ = 0;  // > 0 while a union is read straight from the text on trial
  bool direct_unions_ = true;  // off: every union goes through a buffered copy (checks)

 private:
  void parse_escape(std::string& out);
  uint16_t hex4();
};

}  // namespace base::json
