#include "base/json/write.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base::json {

namespace {

// First byte at or after p that needs an escape: '"', '\\' or a control byte.
inline const char* scan_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
    int bits = _mm_movemask_epi8(m);
    if (bits) return p + __builtin_ctz(static_cast<unsigned>(bits));
    p += 16;
  }
#endif
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    ++p;
  }
  return p;
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  reserve_more(out, s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  static const char hex[] = "0123456789abcdef";
  while (p < end) {
    const char* q = scan_plain(p, end);
    out.append(p, static_cast<size_t>(q - p));
    if (q == end) break;
    unsigned char c = static_cast<unsigned char>(*q);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, 6);
      }
    }
    p = q + 1;
  }
  out += '"';
}

void write_u64(std::string& out, uint64_t v) {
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
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  out += float_form(v);
}

void write_json(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: out += "null"; return;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case T::number_unsigned: write_u64(out, v.get<uint64_t>()); return;
    case T::number_integer: write_i64(out, v.get<int64_t>()); return;
    case T::number_float: write_double(out, v.get<double>()); return;
    case T::string: write_string(out, v.get_ref<const std::string&>()); return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        write_json(out, e);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        write_string(out, k);
        out += ':';
        write_json(out, e);
      }
      out += '}';
      return;
    }
    default: out += "null"; return;
  }
}

std::string dump_compact(const nlohmann::json& v) {
  std::string out;
  write_json(out, v);
  return out;
}

void append_indent(std::string& out, size_t level) {
  static constexpr std::string_view spaces = "                                                                ";
  size_t n = level * 2;
  reserve_more(out, n);
  for (; n > spaces.size(); n -= spaces.size()) out.append(spaces.data(), spaces.size());
  out.append(spaces.data(), n);
}

void write_json_pretty(std::string& out, const nlohmann::json& v, int level) {
  using T = nlohmann::json::value_t;
  auto indent = [&](int l) { append_indent(out, static_cast<size_t>(l)); };
  switch (v.type()) {
    case T::array: {
      const auto& a = v.get_ref<const nlohmann::json::array_t&>();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        out += first ? "\n" : ",\n";
        first = false;
        indent(level + 1);
        write_json_pretty(out, e, level + 1);
      }
      out += '\n';
      indent(level);
      out += ']';
      return;
    }
    case T::object: {
      const auto& o = v.get_ref<const nlohmann::json::object_t&>();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : o) {
        out += first ? "\n" : ",\n";
        first = false;
        indent(level + 1);
        write_string(out, k);
        out += ": ";
        write_json_pretty(out, e, level + 1);
      }
      out += '\n';
      indent(level);
      out += '}';
      return;
    }
    default: write_json(out, v);
  }
}

std::string dump_pretty(const nlohmann::json& v) {
  std::string out;
  write_json_pretty(out, v, 0);
  return out;
}

Result<nlohmann::json> parse_value(std::string_view text) {
  TextReader r(text);
  try {
    nlohmann::json v;
    r.parse_json(v);
    r.finish();
    return v;
  } catch (JsonError& e) {
    return std::move(e);
  }
}

}  // namespace base::json
