/*
 * Turns scalars and nlohmann::json trees into JSON text, and reads text back into a tree. Strings
 * are copied in runs up to the next byte that needs an escape, then that byte's escape is written
 * and the scan resumes after it. The tree walks recurse once per nesting level and gather their
 * pieces in BlockWriter's block, so the target string is complete only after a flush or the
 * writer's destruction. Surrogate repair is a separate pass over raw JSON text, done before any
 * parsing.
 */
#include "base/json/write.h"

#include <cmath>

#include "base/json/scan.h"

namespace base::json {

namespace {

// The escape of a byte that needs one, into `dst` (room for 6); returns its length.
inline size_t escape_one(char* dst, unsigned char c) {
  static const char hex[] = "0123456789abcdef";
  dst[0] = '\\';
  switch (c) {
    case '"': dst[1] = '"'; return 2;
    case '\\': dst[1] = '\\'; return 2;
    case '\b': dst[1] = 'b'; return 2;
    case '\t': dst[1] = 't'; return 2;
    case '\n': dst[1] = 'n'; return 2;
    case '\f': dst[1] = 'f'; return 2;
    case '\r': dst[1] = 'r'; return 2;
    default:
      dst[1] = 'u';
      dst[2] = '0';
      dst[3] = '0';
      dst[4] = hex[c >> 4];
      dst[5] = hex[c & 15];
      return 6;
  }
}

}  // namespace

// Does no bounds check: in the worst case every byte becomes six, plus the two quotes, which is
// the room BlockWriter::str asks for.
size_t escape_to(char* dst, std::string_view s) {
  char* d = dst;
  *d++ = '"';
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* q = scan_plain<StopAt::kEscapes>(p, end);
    std::memcpy(d, p, static_cast<size_t>(q - p));
    d += q - p;
    if (q == end) break;
    d += escape_one(d, static_cast<unsigned char>(*q));
    p = q + 1;
  }
  *d++ = '"';
  return static_cast<size_t>(d - dst);
}

void write_string(std::string& out, std::string_view s) {
  // Covers a string without escapes exactly; each escape adds bytes beyond this, and append grows
  // the string for them.
  reserve_more(out, s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* q = scan_plain<StopAt::kEscapes>(p, end);
    out.append(p, static_cast<size_t>(q - p));
    if (q == end) break;
    char esc[6];
    out.append(esc, escape_one(esc, static_cast<unsigned char>(*q)));
    p = q + 1;
  }
  out += '"';
}

void write_u64(std::string& out, uint64_t v) {
  // The longest uint64_t has 20 digits, so to_chars cannot run out of room; it writes no
  // terminator, hence the length from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void write_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void write_double(std::string& out, double v) {
  // JSON has no spelling for infinity or NaN.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  out += float_form(v);
}

void BlockWriter::f64(double v) {
  if (!std::isfinite(v)) put(std::string_view("null"));
  else put(float_form(v));
}

void BlockWriter::json(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: put(std::string_view("null")); return;
    case T::boolean: put(v.get<bool>() ? std::string_view("true") : std::string_view("false")); return;
    // Kept apart from signed integers so that values above the int64_t maximum, such as
    // 18446744073709551615, keep their digits.
    case T::number_unsigned: u64(v.get<uint64_t>()); return;
    case T::number_integer: i64(v.get<int64_t>()); return;
    case T::number_float: f64(v.get<double>()); return;
    case T::string: str(v.get_ref<const std::string&>()); return;
    case T::array: {
      put('[');
      bool first = true;
      for (const auto& e : v.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) put(',');
        first = false;
        json(e);
      }
      put(']');
      return;
    }
    case T::object: {
      put('{');
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) put(',');
        first = false;
        str(k);
        put(':');
        json(e);
      }
      put('}');
      return;
    }
    // Binary and discarded values have no JSON form.
    default: put(std::string_view("null")); return;
  }
}

// The opening bracket goes where the output stands, as the caller has already indented or written
// a key; `level` indents only the closing one, and the contents one deeper. At level 0, {"a":[1]}
// puts "a" after two spaces, 1 after four and ] after two.
void BlockWriter::json_pretty(const nlohmann::json& v, int level) {
  using T = nlohmann::json::value_t;
  auto indent = [&](int l) { spaces(static_cast<size_t>(l) * 2); };
  switch (v.type()) {
    case T::array: {
      const auto& a = v.get_ref<const nlohmann::json::array_t&>();
      if (a.empty()) {
        put(std::string_view("[]"));
        return;
      }
      put('[');
      bool first = true;
      for (const auto& e : a) {
        put(first ? std::string_view("\n") : std::string_view(",\n"));
        first = false;
        indent(level + 1);
        json_pretty(e, level + 1);
      }
      put('\n');
      indent(level);
      put(']');
      return;
    }
    case T::object: {
      const auto& o = v.get_ref<const nlohmann::json::object_t&>();
      if (o.empty()) {
        put(std::string_view("{}"));
        return;
      }
      put('{');
      bool first = true;
      for (const auto& [k, e] : o) {
        put(first ? std::string_view("\n") : std::string_view(",\n"));
        first = false;
        indent(level + 1);
        str(k);
        put(std::string_view(": "));
        json_pretty(e, level + 1);
      }
      put('\n');
      indent(level);
      put('}');
      return;
    }
    default: json(v);
  }
}

void write_json(std::string& out, const nlohmann::json& v) {
  // The block reaches `out` when `w` is destroyed on return, so dump_compact can hand its string
  // back complete.
  BlockWriter w(out);
  w.json(v);
}

std::string dump_compact(const nlohmann::json& v) {
  std::string out;
  write_json(out, v);
  return out;
}

void write_json_pretty(std::string& out, const nlohmann::json& v, int level) {
  BlockWriter w(out);
  w.json_pretty(v, level);
}

std::string dump_pretty(const nlohmann::json& v) {
  std::string out;
  write_json_pretty(out, v, 0);
  return out;
}

namespace {

// Empty both when fewer than four characters remain and when one is not a hex digit; "00e9" gives
// 14 * 16 + 9 = 233.
std::optional<uint32_t> hex4_at(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + uint32_t(d);
  }
  return v;
}

}  // namespace

std::string replace_lone_surrogate_escapes(std::string_view s) {
  std::string out;
  // Enough for the whole result, since a replacement is as long as the escape it replaces.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    if (s[i + 1] != 'u') {  // a two-byte escape, `\\` included
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    auto v = hex4_at(s, i + 2);
    if (!v || *v < 0xd800 || *v > 0xdfff) {
      out.append(s.substr(i, v ? 6 : 2));
      i += v ? 6 : 2;
      continue;
    }
    if (*v <= 0xdbff && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
      auto low = hex4_at(s, i + 8);
      if (low && *low >= 0xdc00 && *low <= 0xdfff) {
        out.append(s.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out += "\\ufffd";
    i += 6;
  }
  return out;
}

Result<nlohmann::json> parse_value(std::string_view text) {
  TextReader r(text);
  try {
    nlohmann::json v;
    r.parse_json(v);
    // Without this, text after a complete value, as in `1 2`, would be accepted.
    r.finish();
    return v;
  } catch (JsonError& e) {
    return to_error(e);
  }
}

}  // namespace base::json
