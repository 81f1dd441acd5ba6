#pragma once
// Writers driven by the same member tables as the reader:
//   compact form: declared order, no white space, appended straight to a byte buffer;
//   value form: a nlohmann::json object (its members come out in byte order of their names);
//   pretty form: declared order, two spaces per level, one member or element per line.
// Writing cannot fail.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/read.h"
#include "base/json/schema.h"

namespace base::json {

// A JSON string with the wire escapes: \" \\ \b \t \n \f \r, other controls as \u00xx,
// everything else (solidus, DEL, non-ASCII) as its bytes.
void write_string(std::string& out, std::string_view s);
void write_u64(std::string& out, uint64_t v);
void write_i64(std::string& out, int64_t v);
// Shortest text that reads back as the same double (non-finite values as null).
void write_double(std::string& out, double v);
// A JSON value, compact, object members in ascending byte order of their names.
void write_json(std::string& out, const nlohmann::json& v);
std::string dump_compact(const nlohmann::json& v);
// A line's indentation: two spaces per level.
void append_indent(std::string& out, size_t level);
// A JSON value in the pretty layout; `level` is the indentation level it starts at.
void write_json_pretty(std::string& out, const nlohmann::json& v, int level = 0);
std::string dump_pretty(const nlohmann::json& v);

// Room for `extra` more bytes. Growth goes by capacity (at least doubling), so many writes into
// one buffer stay linear, and nothing is zero-filled only to be overwritten.
inline void reserve_more(std::string& out, size_t extra) {
  size_t need = out.size() + extra;
  if (need > out.capacity()) out.reserve(std::max(need, out.capacity() * 2));
}

// Appends straight to the buffer; the string always holds exactly what has been written, so
// plain writers (doubles, JSON values) append to the same buffer with no hand-over.
struct CompactSink {
  std::string& out;
  uint64_t first = 0;  // bit per open level: nothing written in it yet
  int depth = 0;

  explicit CompactSink(std::string& o) : out(o) { reserve_more(out, 256); }
  CompactSink(const CompactSink&) = delete;
  CompactSink& operator=(const CompactSink&) = delete;

  void put(char c) { out.push_back(c); }
  void put(std::string_view s) { out.append(s.data(), s.size()); }
  void open(char c) {
    put(c);
    ++depth;
    first |= uint64_t{1} << (depth & 63);
  }
  void close(char c) {
    put(c);
    first &= ~(uint64_t{1} << (depth & 63));
    --depth;
  }
  void sep() {
    uint64_t bit = uint64_t{1} << (depth & 63);
    if (first & bit) first &= ~bit;
    else put(',');
  }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name) {  // member names are plain ASCII
    sep();
    reserve_more(out, name.size() + 3);
    out.push_back('"');
    out.append(name.data(), name.size());
    out.append("\":", 2);
  }
  void escaped_key(std::string_view name) {
    sep();
    str(name);
    put(':');
  }
  void element() { sep(); }
  void str(std::string_view s) { write_string(out, s); }
  void u64(uint64_t v) { write_u64(out, v); }
  void i64(int64_t v) { write_i64(out, v); }
  void f64(double v) { write_double(out, v); }
  void boolean(bool b) { put(b ? std::string_view("true") : std::string_view("false")); }
  void null() { put(std::string_view("null")); }
  void value(const nlohmann::json& v) { write_json(out, v); }
};

struct PrettySink {
  std::string& out;
  uint64_t has_items = 0;  // bit per open level (record nesting; values inside write their own)
  int depth = 0;

  explicit PrettySink(std::string& o) : out(o) { reserve_more(out, 1024); }
  PrettySink(const PrettySink&) = delete;
  PrettySink& operator=(const PrettySink&) = delete;

  void indent(size_t level) { append_indent(out, level); }
  void open(char c) {
    out.push_back(c);
    ++depth;
    has_items &= ~(uint64_t{1} << (depth & 63));
  }
  void close(char c) {
    bool items = has_items & (uint64_t{1} << (depth & 63));
    --depth;
    if (items) {
      out.push_back('\n');
      indent(static_cast<size_t>(depth));
    }
    out.push_back(c);
  }
  void sep() {
    if (depth == 0) return;
    uint64_t bit = uint64_t{1} << (depth & 63);
    if (has_items & bit) out.push_back(',');
    has_items |= bit;
    out.push_back('\n');
    indent(static_cast<size_t>(depth));
  }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name) {  // member names are plain ASCII
    sep();
    reserve_more(out, name.size() + 4);
    out.push_back('"');
    out.append(name.data(), name.size());
    out.append("\": ", 3);
  }
  void escaped_key(std::string_view name) {
    sep();
    write_string(out, name);
    out.append(": ", 2);
  }
  void element() { sep(); }
  void str(std::string_view s) { write_string(out, s); }
  void u64(uint64_t v) { write_u64(out, v); }
  void i64(int64_t v) { write_i64(out, v); }
  void f64(double v) { write_double(out, v); }
  void boolean(bool b) { b ? out.append("true", 4) : out.append("false", 5); }
  void null() { out.append("null", 4); }
  void value(const nlohmann::json& v) { write_json_pretty(out, v, depth); }
};

namespace detail {

template <class F, class M>
bool omitted(const F& f, const M& m) {
  switch (f.omit) {
    case Omit::Never: return false;
    case Omit::Always: return true;
    case Omit::IfNone:
      if constexpr (is_optional<M>::value) return !m.has_value();
      else return false;
    case Omit::IfEmpty:
      if constexpr (requires { m.empty(); }) return m.empty();
      else if constexpr (is_optional<M>::value) return !m.has_value();
      else return false;
    case Omit::IfFalse:
      if constexpr (std::is_same_v<M, bool>) return !m;
      else return false;
  }
  return false;
}

template <class S, class M>
void write_member(S& s, const M& m);

template <class S, class T>
void write_members(S& s, const T& rec) {
  constexpr auto& sc = schema_of<T>;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const auto& m = rec.*(fd.ptr);
          if (omitted(fd, m)) return;
          s.key(fd.name);
          write_member(s, m);
        };
        (one(f), ...);
      },
      sc.fields);
}

template <class S, class M>
void write_member(S& s, const M& m) {
  if constexpr (is_optional<M>::value) {
    if (m) write_member(s, *m);
    else s.null();
  } else if constexpr (std::is_same_v<M, std::string>) {
    s.str(m);
  } else if constexpr (std::is_same_v<M, bool>) {
    s.boolean(m);
  } else if constexpr (std::is_floating_point_v<M>) {
    s.f64(m);
  } else if constexpr (std::is_integral_v<M> && std::is_unsigned_v<M>) {
    s.u64(m);
  } else if constexpr (std::is_integral_v<M>) {
    s.i64(m);
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    s.value(m);
  } else if constexpr (is_vector<M>::value) {
    s.begin_array();
    for (const auto& e : m) {
      s.element();
      write_member(s, e);
    }
    s.end_array();
  } else if constexpr (is_string_map<M>::value) {
    s.begin_object();
    for (const auto& [k, v] : m) {
      s.escaped_key(k);
      write_member(s, v);
    }
    s.end_object();
  } else if constexpr (UnionType<M>) {
    constexpr auto& u = schema_of<M>;
    const auto& var = m.*(u.variant);
    s.begin_object();
    s.key(u.tag);
    s.str(u.names[var.index()]);
    std::visit([&](const auto& alt) { write_members(s, alt); }, var);
    s.end_object();
  } else if constexpr (RecordType<M>) {
    s.begin_object();
    write_members(s, m);
    s.end_object();
  } else {
    static_assert(sizeof(M) == 0, "no JSON writing for this member type");
  }
}

template <class M>
nlohmann::json member_value(const M& m);

template <class T>
void members_to_value(nlohmann::json::object_t& obj, const T& rec) {
  constexpr auto& sc = schema_of<T>;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const auto& m = rec.*(fd.ptr);
          if (omitted(fd, m)) return;
          obj.insert_or_assign(std::string(fd.name), member_value(m));
        };
        (one(f), ...);
      },
      sc.fields);
}

template <class M>
nlohmann::json member_value(const M& m) {
  if constexpr (is_optional<M>::value) {
    return m ? member_value(*m) : nlohmann::json(nullptr);
  } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, bool> ||
                       std::is_arithmetic_v<M>) {
    return nlohmann::json(m);
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    return m;
  } else if constexpr (is_vector<M>::value) {
    nlohmann::json arr = nlohmann::json::array();
    auto& a = arr.get_ref<nlohmann::json::array_t&>();
    a.reserve(m.size());
    for (const auto& e : m) a.push_back(member_value(e));
    return arr;
  } else if constexpr (is_string_map<M>::value) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, v] : m) obj[k] = member_value(v);
    return obj;
  } else if constexpr (UnionType<M>) {
    constexpr auto& u = schema_of<M>;
    const auto& var = m.*(u.variant);
    nlohmann::json obj = nlohmann::json::object();
    auto& o = obj.get_ref<nlohmann::json::object_t&>();
    o.insert_or_assign(std::string(u.tag), nlohmann::json(std::string(u.names[var.index()])));
    std::visit([&](const auto& alt) { members_to_value(o, alt); }, var);
    return obj;
  } else if constexpr (RecordType<M>) {
    nlohmann::json obj = nlohmann::json::object();
    members_to_value(obj.get_ref<nlohmann::json::object_t&>(), m);
    return obj;
  } else {
    static_assert(sizeof(M) == 0, "no JSON value for this member type");
  }
}

}  // namespace detail

// Appends the compact form of `v` (a record, union, list...) to `out`.
template <class T>
void write_compact(std::string& out, const T& v) {
  CompactSink s(out);
  detail::write_member(s, v);
}
template <class T>
std::string to_compact(const T& v) {
  std::string out;
  write_compact(out, v);
  return out;
}
// The value form: the same members under the same omission rules.
template <class T>
nlohmann::json to_value(const T& v) {
  return detail::member_value(v);
}
// Appends the pretty form (declared order; JSON values inside in byte order).
template <class T>
void write_pretty(std::string& out, const T& v) {
  PrettySink s(out);
  detail::write_member(s, v);
}
// Writes `v` through a sink of one's own: usually one of the two above, extended (a sink that
// derives from PrettySink and hides one of its calls, say).
template <class S, class T>
void write_through(S& sink, const T& v) {
  detail::write_member(sink, v);
}
template <class T>
std::string to_pretty(const T& v) {
  std::string out;
  write_pretty(out, v);
  return out;
}

}  // namespace base::json
