/*
 * Lets one templated reader run over text or over either kind of tree: the cursors share their
 * main member names, so the choice needs no virtual calls. Check shape() first, since obj_begin
 * and arr_begin take the container kind for granted. After next_key returns true, call either
 * member_value or skip_member once, and close with the matching end call. The text cursor keeps
 * its place in a borrowed TextReader; the tree cursors keep it in the Obj or Arr and repoint `cur`
 * at the child. Tree strings are moved out, so read each one once.
 */
#pragma once
// The three sources a typed reader reads from, behind one small interface:
// JSON text (positions in errors), a parsed JSON value (consumed), a buffered copy.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/content.h"
#include "base/json/error.h"
#include "base/json/text_reader.h"

namespace base::json {

// Other covers scalars and null, and in text any other first byte, malformed input included; the
// read that follows decides what to report.
enum class Shape : uint8_t { Object, Array, Other };

namespace detail {
// Used by the tree cursors for a variant index that is out of range. With three names, index 3
// gives "invalid value: integer `3`, expected " followed by index_expecting, so that argument must
// be a phrase that completes the sentence.
inline JsonError index_error(uint64_t v, std::string_view index_expecting) {
  return invalid_value(Found::unsigned_(v), index_expecting);
}
}  // namespace detail

struct TextCursor {
  TextReader& r;
  static constexpr bool is_text = true;
  bool buffered = false;

  Shape shape() {
    int b = r.peek_ws_value();
    return b == '{' ? Shape::Object : b == '[' ? Shape::Array : Shape::Other;
  }
  bool at_string() { return r.peek_ws_value() == '"'; }
  [[noreturn]] void fail_syntax(Syntax s) { r.fail_peek(s); }
  [[noreturn]] void fail_type(std::string_view exp) { r.fail_type(exp); }
  [[noreturn]] void fail(JsonError e) { r.fail_data(std::move(e)); }

  void read_string(std::string& out, std::string_view exp) {
    if (r.peek_ws_value() != '"') r.fail_type(exp);
    r.parse_string(out);
  }
  // A view of the text being read, valid while it lives: a word read without a
  // copy. A string with an escape has no such view and is refused.
  void read_view(std::string_view& out, std::string_view exp) {
    if (r.peek_ws_value() != '"') r.fail_type(exp);
    std::string scratch;
    out = r.parse_string_view(scratch);
    // Text in scratch means the string was decoded there, so `out` would point into a local that
    // is gone after return.
    if (!scratch.empty()) r.fail_data(invalid_value(Found::string(scratch), "a string without escapes"));
  }
  bool read_bool() {
    int b = r.peek_ws_value();
    if (b == 't') { ++r.p_; r.parse_ident("rue"); return true; }
    if (b == 'f') { ++r.p_; r.parse_ident("alse"); return false; }
    r.fail_type("a boolean");
  }
  TextReader::Number read_number(std::string_view exp) {
    int b = r.peek_ws_value();
    if (b != '-' && (b < '0' || b > '9')) r.fail_type(exp);
    return r.parse_number();
  }
  bool take_null() {
    // On false nothing of the value is consumed and it can still be read as another kind; once an
    // `n` is seen the position moves and the rest must spell null.
    if (r.peek_ws() != 'n') return false;
    ++r.p_;
    r.parse_ident("ull");
    return true;
  }
  void read_any(nlohmann::json& out) { r.parse_json(out); }
  // Text takes a variant by name only: the index wording is ignored and a number fails as a wrong
  // type. The match is exact, and the position in `names` is the result.
  template <size_t N>
  size_t read_tag(const std::array<std::string_view, N>& names, std::string_view) {
    if (r.peek_ws_value() != '"') r.fail_type("variant identifier");
    std::string scratch;
    std::string_view s = r.parse_string_view(scratch);
    for (size_t i = 0; i < N; ++i)
      if (names[i].size() == s.size() && names[i] == s) return i;
    r.fail_data(unknown_variant(s, names));
  }

  using Obj = TextReader::Obj;
  using Arr = TextReader::Arr;
  // Steps over one byte unchecked, so the caller must have seen Shape::Object. The skip key has no
  // effect here, unlike in the tree cursors.
  Obj obj_begin(std::string_view = {}) {
    r.enter();
    ++r.p_;
    return Obj{};
  }
  bool next_key(Obj& o, std::string_view& key) { return r.next_key(o, key); }
  void skip_member(Obj&) {
    r.colon();
    r.skip_value(r.optimistic_ > 0);
  }
  void member_value(Obj&) { r.colon(); }
  void obj_end(Obj&) { r.end_map(); }
  Arr arr_begin(size_t = 0) {
    r.enter();
    ++r.p_;
    return Arr{};
  }
  bool next_elem(Arr& a) { return r.next_element(a); }
  void arr_end(Arr&) { r.end_seq(); }
  void arr_end_record(Arr&, size_t) { r.end_seq(); }
  void fix(JsonError& e, bool in_array) { r.fix(e, in_array); }
};

// A buffered copy; always read with the buffered rules (kind indexes, "N elements in sequence").
struct ContentCursor {
  Content* cur;
  static constexpr bool is_text = false;
  bool buffered = true;

  Shape shape() const {
    return cur->kind == Content::Kind::Map ? Shape::Object
           : cur->kind == Content::Kind::Seq ? Shape::Array
                                             : Shape::Other;
  }
  bool at_string() const { return cur->kind == Content::Kind::String; }
  [[noreturn]] void fail_syntax(Syntax s) { throw JsonError{std::string(syntax_message(s))}; }
  [[noreturn]] void fail_type(std::string_view exp) { throw invalid_type(cur->found(), exp); }
  [[noreturn]] void fail(JsonError e) { throw std::move(e); }

  void read_string(std::string& out, std::string_view exp) {
    if (cur->kind != Content::Kind::String) fail_type(exp);
    out = std::move(cur->s);
  }
  bool read_bool() {
    if (cur->kind != Content::Kind::Bool) fail_type("a boolean");
    return cur->b;
  }
  // The stored kind is passed on as it is, so an I64 entry stays signed even when it is not
  // negative; ValueCursor turns such a number into an unsigned one.
  TextReader::Number read_number(std::string_view exp) {
    TextReader::Number n{TextReader::Number::U};
    switch (cur->kind) {
      case Content::Kind::U64: n.kind = TextReader::Number::U; n.u = cur->u; return n;
      case Content::Kind::I64: n.kind = TextReader::Number::I; n.i = cur->i; return n;
      case Content::Kind::F64: n.kind = TextReader::Number::F; n.d = cur->d; return n;
      default: fail_type(exp);
    }
  }
  bool take_null() const { return cur->kind == Content::Kind::Null; }
  void read_any(nlohmann::json& out) { content_to_json(std::move(*cur), out); }
  template <size_t N>
  size_t read_tag(const std::array<std::string_view, N>& names, std::string_view index_expecting) {
    // A buffered tag may be an index into `names`: with three names, 2 returns 2 and 3 throws. An
    // empty index_expecting turns indexes off, and the number then fails as a wrong type.
    if (cur->kind == Content::Kind::U64 && buffered && !index_expecting.empty()) {
      if (cur->u < N) return static_cast<size_t>(cur->u);
      throw detail::index_error(cur->u, index_expecting);
    }
    if (cur->kind != Content::Kind::String) fail_type("variant identifier");
    for (size_t i = 0; i < N; ++i)
      if (names[i] == cur->s) return i;
    throw unknown_variant(cur->s, names);
  }

  struct Obj {
    Content* node;
    size_t i;
    // Key that next_key passes over wherever it occurs; empty means none is passed over, so a
    // member whose key is empty is still returned.
    std::string_view skip;
  };
  struct Arr {
    Content* node;
    size_t i;
    size_t offset;
  };
  Obj obj_begin(std::string_view skip = {}) { return Obj{cur, 0, skip}; }
  bool next_key(Obj& o, std::string_view& key) {
    auto& m = o.node->map;
    while (o.i < m.size() && !o.skip.empty() && m[o.i].key == o.skip) ++o.i;
    if (o.i >= m.size()) return false;
    // The view points into the entry's key, and `i` stays on this entry: calling next_key again
    // without taking or skipping the member returns the same key.
    key = m[o.i].key;
    return true;
  }
  void skip_member(Obj& o) { ++o.i; }
  void member_value(Obj& o) { cur = &o.node->map[o.i++].value; }
  void obj_end(Obj&) {}
  Arr arr_begin(size_t offset = 0) { return Arr{cur, offset, offset}; }
  bool next_elem(Arr& a) {
    if (a.i >= a.node->seq.size()) return false;
    cur = &a.node->seq[a.i++];
    return true;
  }
  void arr_end(Arr&) {}
  // Checks for leftovers, counting from the offset. With 4 elements, offset 1 and 2 consumed, the
  // count is 3 and the error reads "invalid length 3, expected 2 elements in sequence". The offset
  // must not exceed the size, as the subtraction is unsigned.
  void arr_end_record(Arr& a, size_t consumed) {
    size_t n = a.node->seq.size() - a.offset;
    if (n > consumed) throw invalid_length(n, elements_in_sequence(consumed));
  }
  void fix(JsonError&, bool) {}
};

// A parsed JSON value, consumed while it is read. `buffered` switches to the rules of a
// buffered copy (the kinds of a tagged record are read that way).
struct ValueCursor {
  nlohmann::json* cur;
  static constexpr bool is_text = false;
  bool buffered = false;

  Shape shape() const {
    return cur->is_object() ? Shape::Object : cur->is_array() ? Shape::Array : Shape::Other;
  }
  bool at_string() const { return cur->is_string(); }
  [[noreturn]] void fail_syntax(Syntax s) { throw JsonError{std::string(syntax_message(s))}; }
  [[noreturn]] void fail_type(std::string_view exp) { throw invalid_type(found_of(*cur), exp); }
  [[noreturn]] void fail(JsonError e) { throw std::move(e); }

  void read_string(std::string& out, std::string_view exp) {
    if (!cur->is_string()) fail_type(exp);
    out = std::move(cur->get_ref<std::string&>());
  }
  bool read_bool() {
    if (!cur->is_boolean()) fail_type("a boolean");
    return cur->get<bool>();
  }
  TextReader::Number read_number(std::string_view exp) {
    TextReader::Number n{TextReader::Number::U};
    switch (cur->type()) {
      case nlohmann::json::value_t::number_unsigned:
        n.u = cur->get<uint64_t>();
        return n;
      case nlohmann::json::value_t::number_integer: {
        int64_t i = cur->get<int64_t>();
        if (i >= 0) { n.u = static_cast<uint64_t>(i); return n; }
        n.kind = TextReader::Number::I;
        n.i = i;
        return n;
      }
      case nlohmann::json::value_t::number_float:
        n.kind = TextReader::Number::F;
        n.d = cur->get<double>();
        return n;
      default: fail_type(exp);
    }
  }
  bool take_null() const { return cur->is_null(); }
  void read_any(nlohmann::json& out) { out = std::move(*cur); }
  template <size_t N>
  size_t read_tag(const std::array<std::string_view, N>& names, std::string_view index_expecting) {
    // is_number_integer is true for signed and unsigned alike. A negative index comes back as I,
    // drops out of this block and is refused below as a wrong type.
    if (buffered && !index_expecting.empty() && cur->is_number_integer() && !cur->is_number_float()) {
      TextReader::Number n = read_number("variant identifier");
      if (n.kind == TextReader::Number::U) {
        if (n.u < N) return static_cast<size_t>(n.u);
        throw detail::index_error(n.u, index_expecting);
      }
    }
    if (!cur->is_string()) fail_type("variant identifier");
    const std::string& s = cur->get_ref<const std::string&>();
    for (size_t i = 0; i < N; ++i)
      if (names[i] == s) return i;
    throw unknown_variant(s, names);
  }

  struct Obj {
    // object_t is ordered by key by default, so members come sorted, unlike the arrival order of
    // ContentCursor.
    nlohmann::json::object_t::iterator it, end;
    std::string_view skip;
  };
  struct Arr {
    nlohmann::json::array_t* arr;
    size_t i;
    size_t offset;
  };
  Obj obj_begin(std::string_view skip = {}) {
    auto& o = cur->get_ref<nlohmann::json::object_t&>();
    return Obj{o.begin(), o.end(), skip};
  }
  bool next_key(Obj& o, std::string_view& key) {
    while (o.it != o.end && !o.skip.empty() && o.it->first == o.skip) ++o.it;
    if (o.it == o.end) return false;
    key = o.it->first;
    return true;
  }
  void skip_member(Obj& o) { ++o.it; }
  void member_value(Obj& o) {
    cur = &o.it->second;
    ++o.it;
  }
  void obj_end(Obj&) {}
  Arr arr_begin(size_t offset = 0) {
    return Arr{&cur->get_ref<nlohmann::json::array_t&>(), offset, offset};
  }
  bool next_elem(Arr& a) {
    if (a.i >= a.arr->size()) return false;
    cur = &(*a.arr)[a.i++];
    return true;
  }
  void arr_end(Arr&) {}
  // The same check for leftovers, with two wordings. For 4 elements, offset 1 and 2 consumed, the
  // buffered rules report length 3 as ContentCursor does; otherwise the whole length 4 is reported
  // with "fewer elements in array".
  void arr_end_record(Arr& a, size_t consumed) {
    size_t n = a.arr->size() - a.offset;
    if (n <= consumed) return;
    if (buffered) throw invalid_length(n, elements_in_sequence(consumed));
    throw invalid_length(a.arr->size(), "fewer elements in array");
  }
  void fix(JsonError&, bool) {}
};

}  // namespace base::json
