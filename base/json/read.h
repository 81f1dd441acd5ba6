#pragma once
// Typed reading, driven by member tables (schema.h), from text, bytes, a parsed value or a
// buffered copy. Every reader gives the whole value or one JsonError, never a part (a base::Error).
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/cursors.h"
#include "base/json/schema.h"

namespace base::json {

namespace detail {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <class V, class C, class A> struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct is_string_map<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class M>
constexpr std::string_view number_expecting(Flavor flavor) {
  if constexpr (std::is_same_v<M, bool>) return "a boolean";
  else if constexpr (std::is_floating_point_v<M>) return "f64";
  else if constexpr (std::is_unsigned_v<M>) {
    if (flavor == Flavor::Usize) return "usize";
    if constexpr (sizeof(M) == 1) return "u8";
    else if constexpr (sizeof(M) == 2) return "u16";
    else if constexpr (sizeof(M) == 4) return "u32";
    else return "u64";
  } else {
    if (flavor == Flavor::Usize) return "isize";
    if constexpr (sizeof(M) == 1) return "i8";
    else if constexpr (sizeof(M) == 2) return "i16";
    else if constexpr (sizeof(M) == 4) return "i32";
    else return "i64";
  }
}

template <class C, class M>
void read_member(C& c, M& m, Flavor flavor = Flavor::Plain);

template <class C, class T>
void read_record(C& c, T& out);

template <class C, class T>
void read_union(C& c, T& out);

// Byte comparison that inlines for the short names of member tables.
inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

template <class S, class F>
constexpr bool field_matches(const F& f, std::string_view key) {
  return same_name(f.name, key) || (!f.alias.empty() && same_name(f.alias, key));
}

// Index of the member named `key`, or -1.
template <class S>
int find_field(const S& s, std::string_view key) {
  int found = -1;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((field_matches<S>(std::get<I>(s.fields), key) ? (found = static_cast<int>(I), true) : false) || ...);
  }(std::make_index_sequence<S::size>{});
  return found;
}

template <class C, class T, class F>
void read_field(C& c, T& out, const F& f) {
  read_member(c, out.*(f.ptr), f.flavor);
}

template <class C, class T, class S>
void read_field_at(C& c, T& out, const S& s, int idx) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((I == static_cast<size_t>(idx) ? (read_field(c, out, std::get<I>(s.fields)), true) : false) || ...);
  }(std::make_index_sequence<S::size>{});
}

template <class S>
std::string_view field_name_at(const S& s, int idx) {
  std::string_view name;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((I == static_cast<size_t>(idx) ? (name = std::get<I>(s.fields).name, true) : false) || ...);
  }(std::make_index_sequence<S::size>{});
  return name;
}

// Members of an object whose opening brace (and possibly a tag) has been read.
template <class C, class T>
void read_object_members(C& c, T& out, typename C::Obj& o) {
  constexpr auto& s = schema_of<T>;
  try {
    uint64_t seen = 0;
    std::string_view key;
    while (c.next_key(o, key)) {
      int idx = find_field(s, key);
      if (idx < 0) {
        c.skip_member(o);
        continue;
      }
      uint64_t bit = uint64_t{1} << idx;
      if (seen & bit) throw duplicate_field(field_name_at(s, idx));
      seen |= bit;
      c.member_value(o);
      read_field_at(c, out, s, idx);
    }
    [&]<size_t... I>(std::index_sequence<I...>) {
      auto check = [&](const auto& f, size_t i) {
        if (f.need == Need::Required && !(seen & (uint64_t{1} << i))) throw missing_field(f.name);
      };
      (check(std::get<I>(s.fields), I), ...);
    }(std::make_index_sequence<std::remove_cvref_t<decltype(s)>::size>{});
    c.obj_end(o);
  } catch (JsonError& e) {
    c.fix(e, false);
    throw;
  }
}

template <class C, class T>
void read_array_members(C& c, T& out, typename C::Arr& a) {
  constexpr auto& s = schema_of<T>;
  constexpr size_t n = std::remove_cvref_t<decltype(s)>::size;
  try {
    bool ended = false;
    [&]<size_t... I>(std::index_sequence<I...>) {
      auto one = [&](const auto& f, size_t i) {
        if (!ended && c.next_elem(a)) {
          read_field(c, out, f);
          return;
        }
        ended = true;
        if (f.need != Need::Default) throw invalid_length(i, with_elements(s.expecting, n));
      };
      (one(std::get<I>(s.fields), I), ...);
    }(std::make_index_sequence<n>{});
    if (ended) c.arr_end(a);
    else c.arr_end_record(a, n);
  } catch (JsonError& e) {
    c.fix(e, true);
    throw;
  }
}

template <class C, class T>
void read_record(C& c, T& out) {
  constexpr auto& s = schema_of<T>;
  switch (c.shape()) {
    case Shape::Object: {
      auto o = c.obj_begin();
      read_object_members(c, out, o);
      return;
    }
    case Shape::Array: {
      if (s.object_only) c.fail_type(s.expecting);
      auto a = c.arr_begin();
      read_array_members(c, out, a);
      return;
    }
    default: c.fail_type(s.expecting);
  }
}

template <class V, class F>
void emplace_alternative(V& v, size_t idx, F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((I == idx ? (f(v.template emplace<I>()), true) : false) || ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

// A union read from a tree (a buffered copy or a parsed value).
template <class C, class T>
void read_union_tree(C& c, T& out) {
  constexpr auto& u = schema_of<T>;
  auto& var = out.*(u.variant);
  auto* node = c.cur;
  Shape sh = c.shape();
  if (sh == Shape::Object) {
    auto o = c.obj_begin();
    bool found = false;
    size_t idx = 0;
    std::string_view key;
    while (c.next_key(o, key)) {
      if (key == u.tag) {
        if (found) throw duplicate_field(u.tag);
        found = true;
        c.member_value(o);
        idx = c.read_tag(u.names, u.index_expecting);
      } else {
        c.skip_member(o);
      }
    }
    if (!found) throw missing_field(u.tag);
    c.cur = node;
    bool saved = c.buffered;
    c.buffered = true;
    emplace_alternative(var, idx, [&](auto& alt) {
      auto o2 = c.obj_begin(u.tag);
      read_object_members(c, alt, o2);
    });
    c.buffered = saved;
  } else if (sh == Shape::Array) {
    auto a = c.arr_begin();
    if (!c.next_elem(a)) throw missing_field(u.tag);
    size_t idx = c.read_tag(u.names, u.index_expecting);
    c.cur = node;
    bool saved = c.buffered;
    c.buffered = true;
    emplace_alternative(var, idx, [&](auto& alt) {
      using Alt = std::remove_cvref_t<decltype(alt)>;
      if (schema_of<Alt>.object_only) c.fail_type(schema_of<Alt>.expecting);
      auto a2 = c.arr_begin(1);
      read_array_members(c, alt, a2);
    });
    c.buffered = saved;
  } else {
    c.fail_type(u.expecting);
  }
}

// Reads the members into a buffered copy, taking the tag out at once; returns the kind.
template <class U>
size_t buffer_tagged(TextReader& r, const U& u, Content& body) {
  TextCursor tc{r};
  int b = r.peek_ws_value();
  if (b == '{') {
    r.enter();
    ++r.p_;
    body.kind = Content::Kind::Map;
    try {
      TextReader::Obj o;
      bool found = false;
      size_t idx = 0;
      std::string_view key;
      while (r.next_key(o, key)) {
        if (key == u.tag) {
          if (found) throw duplicate_field(u.tag);
          found = true;
          r.colon();
          idx = tc.read_tag(u.names, {});
        } else {
          body.map.push_back(ContentEntry{std::string(key), {}});
          r.colon();
          r.parse_content(body.map.back().value);
        }
      }
      if (!found) throw missing_field(u.tag);
      r.end_map();
      return idx;
    } catch (JsonError& e) {
      r.fix(e, false);
      throw;
    }
  }
  if (b == '[') {
    r.enter();
    ++r.p_;
    body.kind = Content::Kind::Seq;
    try {
      TextReader::Arr a;
      if (!r.next_element(a)) throw missing_field(u.tag);
      size_t idx = tc.read_tag(u.names, {});
      while (r.next_element(a)) {
        body.seq.emplace_back();
        r.parse_content(body.seq.back());
      }
      r.end_seq();
      return idx;
    } catch (JsonError& e) {
      r.fix(e, true);
      throw;
    }
  }
  r.fail_type(u.expecting);
}

// Trial reading of a union straight from the text, for the usual shape: an object whose
// first member is the tag. Any fault or other shape abandons the trial (the caller then
// reads through a buffered copy, which gives the authoritative error); the outcome of a
// successful trial is the one the buffered reading would give.
template <class T>
bool try_direct_union(TextReader& r, T& out) {
  constexpr auto& u = schema_of<T>;
  if (r.optimistic_ == 0 && (!r.direct_unions_ || r.peek_ws() != '{')) return false;  // arrays and faults: buffered at once
  const char* save = r.p_;
  int save_depth = r.depth_;
  ++r.optimistic_;
  try {
    if (r.peek_ws() != '{') throw JsonError{};
    r.enter();
    ++r.p_;
    TextReader::Obj o;
    std::string_view key;
    if (!r.next_key(o, key) || !same_name(key, u.tag)) {
      // The tag elsewhere (as in sorted keys) is a shape, not a fault: an outermost
      // trial gives up without the cost of a throw.
      if (r.optimistic_ > 1) throw JsonError{};
      --r.optimistic_;
      r.p_ = save;
      r.depth_ = save_depth;
      return false;
    }
    r.colon();
    if (r.peek_ws() != '"') throw JsonError{};
    std::string scratch;
    size_t idx = u.lookup(r.parse_string_view(scratch));
    if (idx >= u.size) throw JsonError{};
    o.reserved = u.tag;
    TextCursor tc{r};
    emplace_alternative(out.*(u.variant), idx, [&](auto& alt) { read_object_members(tc, alt, o); });
    --r.optimistic_;
    return true;
  } catch (const JsonError&) {
    --r.optimistic_;
    if (r.optimistic_ > 0) throw;
    r.p_ = save;
    r.depth_ = save_depth;
    return false;
  }
}

template <class T>
void read_union_text(TextReader& r, T& out) {
  if (try_direct_union(r, out)) return;
  constexpr auto& u = schema_of<T>;
  Content body;
  size_t idx = buffer_tagged(r, u, body);
  // Faults in the kind's members carry no position of their own.
  ContentCursor cc{&body};
  emplace_alternative(out.*(u.variant), idx, [&](auto& alt) {
    using Alt = std::remove_cvref_t<decltype(alt)>;
    if (body.kind == Content::Kind::Map) {
      auto o = cc.obj_begin();
      read_object_members(cc, alt, o);
    } else {
      if (schema_of<Alt>.object_only) cc.fail_type(schema_of<Alt>.expecting);
      auto a = cc.arr_begin();
      read_array_members(cc, alt, a);
    }
  });
}

template <class C, class T>
void read_union(C& c, T& out) {
  if constexpr (C::is_text) read_union_text(c.r, out);
  else read_union_tree(c, out);
}

template <class C, class M>
void read_list(C& c, std::vector<M>& out) {
  if (c.shape() != Shape::Array) c.fail_type("a sequence");
  auto a = c.arr_begin();
  try {
    out.clear();
    while (c.next_elem(a)) {
      out.emplace_back();
      read_member(c, out.back());
    }
    c.arr_end(a);
  } catch (JsonError& e) {
    c.fix(e, true);
    throw;
  }
}

template <class C, class Map>
void read_map(C& c, Map& out) {
  if (c.shape() != Shape::Object) c.fail_type("a map");
  auto o = c.obj_begin();
  try {
    out.clear();
    std::string_view key;
    while (c.next_key(o, key)) {
      std::string k(key);
      c.member_value(o);
      typename Map::mapped_type v{};
      read_member(c, v);
      out.insert_or_assign(std::move(k), std::move(v));
    }
    c.obj_end(o);
  } catch (JsonError& e) {
    c.fix(e, false);
    throw;
  }
}

template <class C, class E>
void read_word(C& c, E& out) {
  constexpr auto& names = words_of<E>.names;
  if (c.at_string()) {
    out = static_cast<E>(c.read_tag(names, {}));
    return;
  }
  switch (c.shape()) {
    case Shape::Object: {
      auto o = c.obj_begin();
      std::string_view key;
      if (!c.next_key(o, key)) c.fail_syntax(Syntax::ExpectedValue);
      size_t idx = names.size();
      for (size_t i = 0; i < names.size(); ++i)
        if (same_name(names[i], key)) idx = i;
      if (idx == names.size()) c.fail(unknown_variant(key, names));
      c.member_value(o);
      if (!c.take_null()) c.fail_type("unit variant");
      if (c.next_key(o, key)) c.fail_syntax(Syntax::ExpectedValue);
      c.obj_end(o);
      out = static_cast<E>(idx);
      return;
    }
    default: c.fail_syntax(Syntax::ExpectedValue);
  }
}

template <class C, class M>
void read_member(C& c, M& m, Flavor flavor) {
  if constexpr (is_optional<M>::value) {
    if (c.take_null()) {
      m.reset();
    } else {
      m.emplace();
      read_member(c, *m, flavor);
    }
  } else if constexpr (std::is_same_v<M, std::string>) {
    c.read_string(m, flavor == Flavor::Path ? "path string" : "a string");
  } else if constexpr (std::is_same_v<M, std::string_view>) {
    c.read_view(m, "a string");  // text reading only: a view of the input
  } else if constexpr (std::is_same_v<M, bool>) {
    m = c.read_bool();
  } else if constexpr (std::is_floating_point_v<M>) {
    auto n = c.read_number("f64");
    m = n.kind == TextReader::Number::U ? static_cast<M>(n.u)
        : n.kind == TextReader::Number::I ? static_cast<M>(n.i) : static_cast<M>(n.d);
  } else if constexpr (WordType<M>) {
    read_word(c, m);
  } else if constexpr (std::is_integral_v<M>) {
    constexpr std::string_view plain = number_expecting<M>(Flavor::Plain);
    std::string_view exp = flavor == Flavor::Usize ? number_expecting<M>(Flavor::Usize) : plain;
    auto n = c.read_number(exp);
    using L = std::numeric_limits<M>;
    if (n.kind == TextReader::Number::F) c.fail(invalid_type(Found::floating(n.d), exp));
    if (n.kind == TextReader::Number::U) {
      if (n.u > static_cast<uint64_t>(L::max())) c.fail(invalid_value(Found::unsigned_(n.u), exp));
      m = static_cast<M>(n.u);
    } else {
      if constexpr (std::is_unsigned_v<M>) {
        c.fail(invalid_value(Found::signed_(n.i), exp));
      } else {
        if (n.i < static_cast<int64_t>(L::min())) c.fail(invalid_value(Found::signed_(n.i), exp));
        m = static_cast<M>(n.i);
      }
    }
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    c.read_any(m);
  } else if constexpr (is_vector<M>::value) {
    read_list(c, m);
  } else if constexpr (is_string_map<M>::value) {
    read_map(c, m);
  } else if constexpr (UnionType<M>) {
    read_union(c, m);
  } else if constexpr (RecordType<M>) {
    read_record(c, m);
  } else {
    static_assert(sizeof(M) == 0, "no JSON reading for this member type");
  }
}

}  // namespace detail

// Reads one value of type T (a record, union, list, text, number...) from JSON text; only
// white space may follow it. Errors carry " at line L column C" where the rules give one.
template <class T>
Result<T> read_text(std::string_view text) {
  TextReader r(text);
  TextCursor c{r};
  try {
    Result<T> res{T{}};
    detail::read_member(c, res.value());
    r.finish();
    return res;
  } catch (JsonError& e) {
    return to_error(e);
  }
}

namespace detail {
// As read_text, with every union read through its buffered copy: the reference the direct
// reading of unions must agree with (tests and fuzzing).
template <class T>
Result<T> read_text_buffered(std::string_view text) {
  TextReader r(text);
  r.direct_unions_ = false;
  TextCursor c{r};
  try {
    Result<T> res{T{}};
    read_member(c, res.value());
    r.finish();
    return res;
  } catch (JsonError& e) {
    return to_error(e);
  }
}
}  // namespace detail

// The same over bytes; strings must be valid UTF-8 (text is checked the same way).
template <class T>
Result<T> read_bytes(std::string_view bytes) {
  return read_text<T>(bytes);
}

// Reads from a parsed JSON value, which is consumed. Errors carry no position.
template <class T>
Result<T> read_value(nlohmann::json value) {
  ValueCursor c{&value};
  try {
    Result<T> res{T{}};
    detail::read_member(c, res.value());
    return res;
  } catch (JsonError& e) {
    return to_error(e);
  }
}

// Reads from a buffered copy, which is consumed.
template <class T>
Result<T> read_content(Content content) {
  ContentCursor c{&content};
  try {
    Result<T> res{T{}};
    detail::read_member(c, res.value());
    return res;
  } catch (JsonError& e) {
    return to_error(e);
  }
}

// Parses any JSON text into a value tree with the reader's rules and error texts.
Result<nlohmann::json> parse_value(std::string_view text);

// `text` with every `\u` escape of a lone surrogate (what JavaScript's
// JSON.stringify writes for a string cut inside a pair) turned into `\ufffd`,
// the character JavaScript shows for it; a pair and every other byte stay.
std::string replace_lone_surrogate_escapes(std::string_view text);

}  // namespace base::json
