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
// The same into `dst`, which has room for 6 * s.size() + 2 bytes; returns the bytes written.
size_t escape_to(char* dst, std::string_view s);
void write_u64(std::string& out, uint64_t v);
void write_i64(std::string& out, int64_t v);
// Shortest text that reads back as the same double (non-finite values as null).
void write_double(std::string& out, double v);
// A JSON value, compact, object members in ascending byte order of their names.
void write_json(std::string& out, const nlohmann::json& v);
std::string dump_compact(const nlohmann::json& v);
// A JSON value in the pretty layout; `level` is the indentation level it starts at.
void write_json_pretty(std::string& out, const nlohmann::json& v, int level = 0);
std::string dump_pretty(const nlohmann::json& v);

// Room for `extra` more bytes. Growth goes by capacity (at least doubling), so many writes into
// one buffer stay linear, and nothing is zero-filled only to be overwritten.
inline void reserve_more(std::string& out, size_t extra) {
  size_t need = out.size() + extra;
  if (need > out.capacity()) out.reserve(std::max(need, out.capacity() * 2));
}

// Gathers small pieces in a block of its own and appends them to the string a block at a
// time: a piece costs a memcpy rather than a call into std::string, and the string only
// grows by capacity. Large pieces go straight to the string. Everything is in the string
// once the writer is gone (or after flush()).
class BlockWriter {
 public:
  explicit BlockWriter(std::string& o) : out(o) {}
  ~BlockWriter() { flush(); }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  std::string& out;

  void flush() {
    if (pos_ == 0) return;
    reserve_more(out, pos_);
    out.append(buf_, pos_);
    pos_ = 0;
  }
  void put(char c) {
    *room(1) = c;
    ++pos_;
  }
  void put(std::string_view s) {
    if (s.size() > kDirect) {
      flush();
      out.append(s.data(), s.size());
      return;
    }
    std::memcpy(room(s.size()), s.data(), s.size());
    pos_ += s.size();
  }
  void spaces(size_t n) {
    while (n > 0) {
      size_t k = std::min(n, kDirect);
      std::memset(room(k), ' ', k);
      pos_ += k;
      n -= k;
    }
  }
  void str(std::string_view s) {
    if (s.size() > kDirect / 6) {
      flush();
      write_string(out, s);
      return;
    }
    pos_ += escape_to(room(s.size() * 6 + 2), s);
  }
  void u64(uint64_t v) {
    char* p = room(24);
    pos_ += static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - p);
  }
  void i64(int64_t v) {
    char* p = room(24);
    pos_ += static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - p);
  }
  void f64(double v);
  // A string known to need no escape (a tag, a word of a closed set of words).
  void plain_str(std::string_view s) {
    if (s.size() > kDirect) {
      str(s);
      return;
    }
    char* p = room(s.size() + 2);
    p[0] = '"';
    std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    pos_ += s.size() + 2;
  }
  void json(const nlohmann::json& v);                    // compact
  void json_pretty(const nlohmann::json& v, int level);  // pretty, starting at `level`

 protected:
  static constexpr size_t kBlock = 4096;
  static constexpr size_t kDirect = 1024;  // larger pieces skip the block

  char* room(size_t k) {  // k <= kBlock
    if (pos_ + k > kBlock) flush();
    return buf_ + pos_;
  }

  size_t pos_ = 0;
  char buf_[kBlock];  // left uninitialised: only written bytes are ever read
};

struct CompactSink : BlockWriter {
  uint64_t first = 0;  // bit per open level: nothing written in it yet
  int depth = 0;

  explicit CompactSink(std::string& o) : BlockWriter(o) {}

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
  // Inlined: the names are constants, so the copy is a few moves rather than a call.
  [[gnu::always_inline]] void key(std::string_view name) {  // member names are short plain ASCII: one piece
    sep();
    char* p = room(name.size() + 3);
    p[0] = '"';
    std::memcpy(p + 1, name.data(), name.size());
    p[name.size() + 1] = '"';
    p[name.size() + 2] = ':';
    pos_ += name.size() + 3;
  }
  void escaped_key(std::string_view name) {
    sep();
    str(name);
    put(':');
  }
  void element() { sep(); }
  void boolean(bool b) { put(b ? std::string_view("true") : std::string_view("false")); }
  void null() { put(std::string_view("null")); }
  void value(const nlohmann::json& v) { json(v); }
};

struct PrettySink : BlockWriter {
  uint64_t has_items = 0;  // bit per open level (record nesting; values inside lay out their own)
  int depth = 0;

  explicit PrettySink(std::string& o) : BlockWriter(o) {}

  void indent(size_t level) { spaces(level * 2); }
  void open(char c) {
    put(c);
    ++depth;
    has_items &= ~(uint64_t{1} << (depth & 63));
  }
  void close(char c) {
    bool items = has_items & (uint64_t{1} << (depth & 63));
    --depth;
    if (items) {
      put('\n');
      indent(static_cast<size_t>(depth));
    }
    put(c);
  }
  void sep() {
    if (depth == 0) return;
    uint64_t bit = uint64_t{1} << (depth & 63);
    if (has_items & bit) put(',');
    has_items |= bit;
    put('\n');
    indent(static_cast<size_t>(depth));
  }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name) {  // member names are plain ASCII
    sep();
    put('"');
    put(name);
    put(std::string_view("\": "));
  }
  void escaped_key(std::string_view name) {
    sep();
    str(name);
    put(std::string_view(": "));
  }
  void element() { sep(); }
  void boolean(bool b) { put(b ? std::string_view("true") : std::string_view("false")); }
  void null() { put(std::string_view("null")); }
  void value(const nlohmann::json& v) { json_pretty(v, depth); }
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
  } else if constexpr (WordType<M>) {
    s.plain_str(word_of(m));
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
    s.plain_str(u.names[var.index()]);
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
  } else if constexpr (WordType<M>) {
    return nlohmann::json(std::string(word_of(m)));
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
