/*
 * Reads JSON text through a cursor, `p_`, that the methods hand on to one another, and throws a
 * JsonError at the first fault. For a container, the caller takes the opening bracket, loops on
 * next_element() or on next_key() and colon(), reading a value after each, and finishes with
 * end_seq() or end_map(). On that loop rest the readers into Content and nlohmann values;
 * skip_value() runs it with its own stack. `depth_` holds the nesting levels left and is shared by
 * the methods that count levels. The two functions at the end work on finished trees and need no
 * cursor.
 */
#include "base/json/text_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/json/scan.h"
#include "base/json/utf8.h"
#include "base/utf8.h"

namespace base::json {

// The line is one more than the newlines before `at`, and the column is the number of bytes since
// the last of them, so it names the last byte before `at`. In "[1,\n2,]" with `at` at the end, the
// last line starts at byte 4 and the column is 7 - 4 = 3. The text is scanned again from its
// beginning, a cost paid when an error is placed.
void TextReader::place(JsonError& e, const char* at) const {
  std::string_view before(begin_, static_cast<size_t>(at - begin_));
  size_t nl = before.rfind('\n');
  size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  uint64_t lines = 1;
  for (size_t i = 0; i < start; ++i)
    if (before[i] == '\n') ++lines;
  e.line = lines;
  e.column = before.size() - start;
}

// For a byte that was looked at but not taken: one is added so that the column names that byte. At
// the end of the text there is none to add, and the column stays on the last byte.
void TextReader::fail_peek(Syntax s) const {
  JsonError e{std::string(syntax_message(s))};
  place(e, p_ < end_ ? p_ + 1 : end_);
  throw e;
}

// For a fault in a byte already taken, or for text that has run out: `p_` is past the byte to
// blame, so the column names it without a correction.
void TextReader::fail_here(Syntax s) const {
  JsonError e{std::string(syntax_message(s))};
  place(e, p_);
  throw e;
}

// For well-formed text that does not fit the wanted type. With `optimistic_` set no position is
// worked out; syntax faults, by contrast, are placed whatever that flag says.
void TextReader::fail_data(JsonError e) const {
  if (!optimistic_) place(e, p_);
  throw e;
}

// The caller has taken the first letter, and `rest` holds the others. The byte is taken before it
// is compared, so "nulx" is refused at column 4. What follows the word is not looked at here: in
// "nullx" the x is left for whoever reads next.
void TextReader::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (p_ >= end_) fail_here(Syntax::EofValue);
    char c = *p_++;
    if (c != *rest) fail_here(Syntax::ExpectedIdent);
  }
}

// Needs `p_` on a minus sign or a digit. The first pass checks the grammar and gathers an integer
// along the way; text with a fraction, an exponent or too many digits is then converted a second
// time as a double. The sign is kept apart until the end.
TextReader::Number TextReader::parse_number() {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ >= end_) fail_here(Syntax::EofValue);
  char c = *p_++;
  uint64_t sig = 0;
  bool overflow = false;
  if (c == '0') {
    if (p_ < end_ && *p_ >= '0' && *p_ <= '9') fail_peek(Syntax::InvalidNumber);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<uint64_t>(c - '0');
    // Nineteen digits always fit: only past them is the bound checked.
    const char* safe = p_ + std::min<std::ptrdiff_t>(end_ - p_, 18);
    while (p_ < safe && *p_ >= '0' && *p_ <= '9') sig = sig * 10 + static_cast<uint64_t>(*p_++ - '0');
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      uint64_t digit = static_cast<uint64_t>(*p_ - '0');
      // Tests sig * 10 + digit > UINT64_MAX without computing it. After 1844674407370955161 a
      // digit 5 still fits, since the bound is that same number, while for a digit 6 the bound
      // falls to 1844674407370955160 and overflow is set. The remaining digits are still taken,
      // because the conversion below needs the whole text.
      if (!overflow && (sig > (UINT64_MAX - digit) / 10)) overflow = true;
      if (!overflow) sig = sig * 10 + digit;
      ++p_;
    }
  } else {
    fail_here(Syntax::InvalidNumber);
  }
  bool is_float = overflow;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    // At least one digit must follow the point. `p_` still stands on the offending byte, so the
    // fault is reported as a peeked one: "1.x" gives column 3.
    if (p_ == digits) {
      if (p_ < end_) fail_peek(Syntax::InvalidNumber);
      fail_peek(Syntax::EofValue);
    }
    is_float = true;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) fail_here(Syntax::EofValue);
    char d = *p_++;
    if (d < '0' || d > '9') fail_here(Syntax::InvalidNumber);
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    is_float = true;
  }
  Number n{Number::U};
  if (!is_float) {
    if (!negative) {
      n.kind = Number::U;
      n.u = sig;
      return n;
    }
    // -0 and integers below the signed range become floats, as the reading rules say.
    if (sig == 0 || sig > static_cast<uint64_t>(INT64_MAX) + 1) {
      n.kind = Number::F;
      n.d = -static_cast<double>(sig);
      if (sig == 0) n.d = -0.0;
      return n;
    }
    n.kind = Number::I;
    // The lowest int64_t has no positive counterpart, so negating it as a signed number would
    // overflow; -9223372036854775808 is therefore picked out by its magnitude.
    n.i = sig == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(sig);
    return n;
  }
  n.kind = Number::F;
  // The conversion sees the text without its minus. Since the sign is applied at the end, a
  // negative number too small for a double becomes -0.0.
  const char* first = start + (negative ? 1 : 0);
  double v = 0;
  auto res = std::from_chars(first, p_, v, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Distinguish overflow (an error) from underflow (zero).
    std::string_view text(first, static_cast<size_t>(p_ - first));
    size_t epos = text.find_first_of("eE");
    long exp10 = 0;
    if (epos != std::string_view::npos) {
      std::string_view e = text.substr(epos + 1);
      bool eneg = !e.empty() && e[0] == '-';
      if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
      for (char ch : e) {
        exp10 = exp10 * 10 + (ch - '0');
        // Stops a very long exponent from overflowing exp10.
        if (exp10 > 100000) break;
      }
      if (eneg) exp10 = -exp10;
    }
    // find() gives npos, the largest size_t, for a character that is absent. The minimum is thus
    // whichever of the point and the exponent comes first, or the whole text if neither is there.
    size_t int_digits = text.substr(0, std::min(text.find('.'), epos)).size();
    if (exp10 + static_cast<long>(int_digits) > 0) fail_here(Syntax::NumberOutOfRange);
    v = 0;
  } else if (std::isinf(v)) {
    fail_here(Syntax::NumberOutOfRange);
  }
  n.d = negative ? -v : v;
  return n;
}

// With fewer than four bytes left the string cannot be finished, so the fault is placed at the end
// of the text. Otherwise the four bytes are taken before they are judged, which puts a bad digit's
// error on the last of the four.
uint16_t TextReader::hex4() {
  if (end_ - p_ < 4) {
    p_ = end_;
    fail_here(Syntax::EofString);
  }
  int v = base::json::hex4(p_);
  p_ += 4;
  if (v < 0) fail_here(Syntax::InvalidEscape);
  return static_cast<uint16_t>(v);
}

// Called with `p_` just past the backslash; appends the decoded character to `out` as UTF-8 and
// leaves `p_` after the escape.
void TextReader::parse_escape(std::string& out) {
  if (p_ >= end_) fail_here(Syntax::EofString);
  char c = *p_++;
  if (int byte = base::json::short_escape(c); byte >= 0) {
    out += static_cast<char>(byte);
    return;
  }
  if (c != 'u') fail_here(Syntax::InvalidEscape);
  uint32_t n = hex4();
  if (n >= 0xdc00 && n <= 0xdfff) fail_here(Syntax::LoneLeadingSurrogate);
  if (n < 0xd800 || n > 0xdbff) {
    append_utf8(out, n);
    return;
  }
  if (p_ >= end_) fail_here(Syntax::EofString);
  if (*p_ != '\\') {
    // Takes the byte that is not the expected one, so that the column names it.
    ++p_;
    fail_here(Syntax::UnexpectedEndOfHexEscape);
  }
  ++p_;
  if (p_ >= end_) fail_here(Syntax::EofString);
  if (*p_ != 'u') {
    ++p_;
    fail_here(Syntax::UnexpectedEndOfHexEscape);
  }
  ++p_;
  uint32_t n2 = hex4();
  if (n2 < 0xdc00 || n2 > 0xdfff) fail_here(Syntax::LoneLeadingSurrogate);
  append_utf8(out, (((n - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000);
}

// Needs `p_` on the opening quote and leaves it past the closing one. Without escapes the result
// is a view of the text and `scratch` is not touched; with escapes the decoded string is built in
// `scratch` and the view points there, so it holds until `scratch` changes.
std::string_view TextReader::parse_string_view(std::string& scratch) {
  ++p_;  // opening quote
  const char* seg = p_;  // start of the bytes not yet copied to `scratch`
  const char* cur = p_;
  bool bad_utf8 = false;
  bool escaped = false;
  for (;;) {
    const char* q = scan_plain<StopAt::kEscapesAndHighBytes>(cur, end_);
    if (q >= end_) {
      p_ = end_;
      fail_here(Syntax::EofString);
    }
    unsigned char c = static_cast<unsigned char>(*q);
    if (c >= 0x80) {
      size_t n = 0;
      if (!base::utf8::decode_at(std::string_view(q, static_cast<size_t>(end_ - q)), n)) {
        bad_utf8 = true;  // reported at the closing quote, after any other fault
        // Steps over one byte so that the scan goes on and can still find the closing quote or
        // another fault.
        n = 1;
      }
      cur = q + n;
      continue;
    }
    if (c == '"') {
      std::string_view result;
      if (!escaped) {
        result = std::string_view(seg, static_cast<size_t>(q - seg));
      } else {
        scratch.append(seg, static_cast<size_t>(q - seg));
        result = scratch;
      }
      p_ = q + 1;
      if (bad_utf8) fail_here(Syntax::InvalidUnicode);
      return result;
    }
    if (c == '\\') {
      // The first escape replaces whatever `scratch` held from earlier use; later ones add to it.
      // Appending here too would put an old key in front of the new one.
      if (!escaped) {
        scratch.assign(seg, static_cast<size_t>(q - seg));
        escaped = true;
      } else {
        scratch.append(seg, static_cast<size_t>(q - seg));
      }
      p_ = q + 1;
      parse_escape(scratch);
      // The escape has already been decoded into `scratch`, so copying resumes after it.
      seg = cur = p_;
      continue;
    }
    p_ = q + 1;  // control character
    fail_here(Syntax::ControlChar);
  }
}

void TextReader::parse_string(std::string& out) {
  std::string scratch;
  std::string_view v = parse_string_view(scratch);
  // An escape yields at least one byte, so a decoded string never leaves `scratch` empty.
  // Comparing the addresses tells whether the view lies there and can be moved, or lies in the
  // text and must be copied.
  if (!scratch.empty() && v.data() == scratch.data()) out = std::move(scratch);
  else out.assign(v.data(), v.size());
}

// Reads the value that did not fit in order to describe it. A scalar is taken whole, so the
// position is at its end, and a malformed one raises its own syntax error instead. An array or
// object is named but not entered, which leaves the position before its bracket.
void TextReader::fail_type(std::string_view expected) {
  int b = peek_ws();
  std::string scratch;
  Found f;
  switch (b) {
    case 'n': ++p_; parse_ident("ull"); f = Found::null(); break;
    case 't': ++p_; parse_ident("rue"); f = Found::boolean(true); break;
    case 'f': ++p_; parse_ident("alse"); f = Found::boolean(false); break;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      f = parse_number().found();
      break;
    case '"': {
      std::string_view s = parse_string_view(scratch);
      if (s.data() != scratch.data()) scratch.assign(s);
      f = Found::string(scratch);
      break;
    }
    case '[': f = Found::seq(); break;
    case '{': f = Found::map(); break;
    default: fail_peek(Syntax::ExpectedValue);
  }
  fail_data(invalid_type(f, expected));
}

// Expects the opening bracket to be taken. Returns true with `p_` on the first byte of a value,
// and false with `p_` still on the closing bracket, which the caller has to take. A comma before
// the first element is let through here and refused by whatever reads the value.
bool TextReader::next_element(Arr& a) {
  int b = peek_ws();
  if (b == ']') return false;
  if (b == ',' && !a.first) {
    ++p_;
    b = peek_ws();
  } else if (b >= 0) {
    if (!a.first) fail_peek(Syntax::ExpectedListCommaOrEnd);
    a.first = false;
  } else {
    fail_peek(Syntax::EofList);
  }
  if (b == ']') fail_peek(Syntax::TrailingComma);
  if (b < 0) fail_peek(Syntax::EofValue);
  return true;
}

// Follows next_element(), but also takes the key, leaving `p_` before the colon. The key may point
// into o.scratch, so it must be used or copied before the next key is read into the same Obj.
bool TextReader::next_key(Obj& o, std::string_view& key) {
  int b = peek_ws();
  if (b == '}') return false;
  if (b == ',' && !o.first) {
    ++p_;
    b = peek_ws();
  } else if (b >= 0) {
    if (!o.first) fail_peek(Syntax::ExpectedObjectCommaOrEnd);
    o.first = false;
  } else {
    fail_peek(Syntax::EofObject);
  }
  if (b == '"') {
    key = parse_string_view(o.scratch);
    // A key equal to a non-empty `reserved` ends the reading at once. This throw does not go
    // through place(), so no position is added here.
    if (!o.reserved.empty() && key == o.reserved) throw JsonError{"tag repeated"};
    return true;
  }
  if (b == '}') fail_peek(Syntax::TrailingComma);
  if (b < 0) fail_peek(Syntax::EofValue);
  fail_peek(Syntax::KeyMustBeString);
}

void TextReader::colon() {
  int b = peek_ws();
  if (b == ':') {
    ++p_;
    return;
  }
  if (b < 0) fail_peek(Syntax::EofObject);
  fail_peek(Syntax::ExpectedColon);
}

// Also meets arrays whose reader stopped early: if a comma is next, an element too many follows
// and counts as trailing characters, unless the bracket comes straight after it. Only the success
// path gives the level back through leave().
void TextReader::end_seq() {
  int b = peek_ws();
  if (b == ']') {
    ++p_;
    leave();
    return;
  }
  if (b == ',') {
    ++p_;
    if (peek_ws() == ']') fail_peek(Syntax::TrailingComma);
    fail_peek(Syntax::TrailingCharacters);
  }
  if (b < 0) fail_peek(Syntax::EofList);
  fail_peek(Syntax::TrailingCharacters);
}

void TextReader::end_map() {
  int b = peek_ws();
  if (b == '}') {
    ++p_;
    leave();
    return;
  }
  if (b == ',') fail_peek(Syntax::TrailingComma);
  if (b < 0) fail_peek(Syntax::EofObject);
  fail_peek(Syntax::TrailingCharacters);
}

// Steps past the next bracket or comma so that an error placed afterwards counts it. Unlike
// end_seq() it reports nothing and does not call leave().
void TextReader::settle_seq() {
  int b = peek_ws();
  if (b == ']' || b == ',') ++p_;
}

void TextReader::settle_map() {
  if (peek_ws() == '}') ++p_;
}

// `b` is the byte already peeked at `p_`. The value is dropped but still fully checked, so a bad
// escape or a number out of range fails even in a member nobody reads.
void TextReader::skip_scalar(int b, std::string& scratch) {
  switch (b) {
    case 'n': ++p_; parse_ident("ull"); break;
    case 't': ++p_; parse_ident("rue"); break;
    case 'f': ++p_; parse_ident("alse"); break;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      parse_number();
      break;
    case '"': scratch.clear(); parse_string_view(scratch); break;
    default: fail_peek(Syntax::ExpectedValue);
  }
}

// With `limited` set the levels count against `depth_` as they do for values that are kept;
// without it the nesting is bounded just by the memory for the two stacks. In [[],1] the inner
// array opens and closes, the outer one then yields 1, and the method returns when the outer
// bracket empties the stack.
void TextReader::skip_value(bool limited) {
  std::string scratch;
  // Most unknown members are scalars: they need none of the levels below.
  int first = peek_ws_value();
  if (first != '[' && first != '{') {
    skip_scalar(first, scratch);
    return;
  }
  // Iterative: unknown members may nest without bound when they are not buffered.
  std::vector<char> stack;  // '[' or '{' per open level, with its first-flag below
  std::vector<bool> firsts;
  int base_depth = depth_;
  auto open = [&](char c) {
    if (limited) {
      // The test comes before the decrement, so `depth_` never reaches 0 here: starting at 128,
      // 127 levels open and the next bracket is refused.
      if (depth_ - 1 == 0) fail_peek(Syntax::RecursionLimit);
      --depth_;
    }
    ++p_;
    stack.push_back(c);
    firsts.push_back(true);
  };
  for (;;) {
    // A value.
    int b = peek_ws_value();
    if (b == '[' || b == '{') open(static_cast<char>(b));
    else skip_scalar(b, scratch);
    // Close finished levels and move to the next value.
    for (;;) {
      if (stack.empty()) {
        depth_ = base_depth;
        return;
      }
      bool first = firsts.back();
      if (stack.back() == '[') {
        // Rebuilt from the stored flag on each round, as the array may have been left for a nested
        // value in between.
        Arr a{first};
        if (next_element(a)) {
          firsts.back() = false;
          break;
        }
        // next_element() returns false only on the closing bracket, which is taken here.
        ++p_;
      } else {
        // `reserved` is left empty, so no key is refused for its name at this depth.
        Obj o{first, {}, {}};
        std::string_view key;
        if (next_key(o, key)) {
          firsts.back() = false;
          colon();
          break;
        }
        ++p_;
      }
      stack.pop_back();
      firsts.pop_back();
      if (limited) ++depth_;
    }
  }
}

// Buffers a value for a later reading. Map entries stay in text order with repeated keys kept, so
// that a later reader can still report a duplicate.
void TextReader::parse_content(Content& out) {
  int b = peek_ws_value();
  switch (b) {
    case 'n': ++p_; parse_ident("ull"); out.kind = Content::Kind::Null; return;
    case 't': ++p_; parse_ident("rue"); out.kind = Content::Kind::Bool; out.b = true; return;
    case 'f': ++p_; parse_ident("alse"); out.kind = Content::Kind::Bool; out.b = false; return;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n = parse_number();
      if (n.kind == Number::U) { out.kind = Content::Kind::U64; out.u = n.u; }
      else if (n.kind == Number::I) { out.kind = Content::Kind::I64; out.i = n.i; }
      else { out.kind = Content::Kind::F64; out.d = n.d; }
      return;
    }
    case '"': out.kind = Content::Kind::String; parse_string(out.s); return;
    case '[': {
      enter();
      ++p_;
      out.kind = Content::Kind::Seq;
      Arr a;
      while (next_element(a)) {
        out.seq.emplace_back();
        // The reference to the new element stays valid during the call, because the nested reading
        // adds to that element's own lists and not to this one.
        parse_content(out.seq.back());
      }
      end_seq();
      return;
    }
    case '{': {
      enter();
      ++p_;
      out.kind = Content::Kind::Map;
      Obj o;
      std::string_view key;
      while (next_key(o, key)) {
        // The key is copied before anything else is read, since its view may lie in o.scratch,
        // which the next key overwrites.
        out.map.push_back(ContentEntry{std::string(key), {}});
        colon();
        parse_content(out.map.back().value);
      }
      end_map();
      return;
    }
    default: fail_peek(Syntax::ExpectedValue);
  }
}

// Builds the nlohmann value directly. It recurses once per level, with enter() called before each
// descent and the level returned by end_seq() or end_map().
void TextReader::parse_json(nlohmann::json& out) {
  int b = peek_ws_value();
  switch (b) {
    case 'n': ++p_; parse_ident("ull"); out = nullptr; return;
    case 't': ++p_; parse_ident("rue"); out = true; return;
    case 'f': ++p_; parse_ident("alse"); out = false; return;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n = parse_number();
      if (n.kind == Number::U) out = n.u;
      else if (n.kind == Number::I) out = n.i;
      else out = n.d;
      return;
    }
    case '"': {
      std::string s;
      parse_string(s);
      out = std::move(s);
      return;
    }
    case '[': {
      enter();
      ++p_;
      out = nlohmann::json::array();
      Arr a;
      while (next_element(a)) {
        out.get_ref<nlohmann::json::array_t&>().emplace_back();
        parse_json(out.get_ref<nlohmann::json::array_t&>().back());
      }
      end_seq();
      return;
    }
    case '{': {
      enter();
      ++p_;
      out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      Obj o;
      std::string_view key;
      while (next_key(o, key)) {
        std::string k(key);
        colon();
        nlohmann::json v;
        parse_json(v);
        // Of two equal keys the later value wins: {"a":1,"a":2} becomes {"a":2}.
        obj.insert_or_assign(std::move(k), std::move(v));
      }
      end_map();
      return;
    }
    default: fail_peek(Syntax::ExpectedValue);
  }
}

// Called after the top value: whitespace may follow it, and anything else is refused at its first
// byte.
void TextReader::finish() {
  if (peek_ws() >= 0) fail_peek(Syntax::TrailingCharacters);
}

// Strings and keys are moved out, so `c` is used up afterwards. Repeated keys, which Content
// keeps, are merged here with the last one winning, the same result as parse_json() gives.
void content_to_json(Content&& c, nlohmann::json& out) {
  switch (c.kind) {
    case Content::Kind::Null: out = nullptr; return;
    case Content::Kind::Bool: out = c.b; return;
    case Content::Kind::U64: out = c.u; return;
    case Content::Kind::I64: out = c.i; return;
    case Content::Kind::F64: out = c.d; return;
    case Content::Kind::String: out = std::move(c.s); return;
    case Content::Kind::Seq: {
      out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      arr.reserve(c.seq.size());
      for (auto& e : c.seq) {
        arr.emplace_back();
        content_to_json(std::move(e), arr.back());
      }
      return;
    }
    case Content::Kind::Map: {
      out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      for (auto& e : c.map) {
        nlohmann::json v;
        content_to_json(std::move(e.value), v);
        obj.insert_or_assign(std::move(e.key), std::move(v));
      }
      return;
    }
  }
}

Found found_of(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return Found::null();
    case nlohmann::json::value_t::boolean: return Found::boolean(v.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return Found::unsigned_(v.get<uint64_t>());
    case nlohmann::json::value_t::number_integer: {
      int64_t i = v.get<int64_t>();
      // nlohmann can store a non-negative number as signed, for example one made from an int.
      // Reporting it as unsigned describes 5 in the same way as when the digit is read from text.
      return i >= 0 ? Found::unsigned_(static_cast<uint64_t>(i)) : Found::signed_(i);
    }
    case nlohmann::json::value_t::number_float: return Found::floating(v.get<double>());
    case nlohmann::json::value_t::string: return Found::string(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return Found::seq();
    case nlohmann::json::value_t::object: return Found::map();
    // Takes in nlohmann's binary and discarded kinds, which JSON text has no form for.
    default: return Found::null();
  }
}

}  // namespace base::json
