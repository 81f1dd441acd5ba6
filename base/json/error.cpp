/*
 * Turns a failed read into a readable message. A Found describes what was met, using float_form
 * and quoted_form to show floats and strings; invalid_type and its siblings join that to the
 * caller's expected phrase, for which one_of and elements_in_sequence supply ready wording. The
 * builders fill in just the message; to_string adds the position if one is set, and to_error
 * passes that full text on. Errors are returned here, and throwing them is left to the caller.
 */
#include "base/json/error.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/json/utf8.h"
#include "base/utf8.h"

namespace base::json {

base::Error to_error(const JsonError& e) { return base::Error(e.to_string()); }

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The views point at string literals, so they stay valid for the whole run of the program.
std::string_view syntax_message(Syntax s) {
  switch (s) {
    case Syntax::EofValue: return "EOF while parsing a value";
    case Syntax::EofList: return "EOF while parsing a list";
    case Syntax::EofObject: return "EOF while parsing an object";
    case Syntax::EofString: return "EOF while parsing a string";
    case Syntax::ExpectedValue: return "expected value";
    case Syntax::ExpectedIdent: return "expected ident";
    case Syntax::ExpectedColon: return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::KeyMustBeString: return "key must be a string";
    case Syntax::TrailingComma: return "trailing comma";
    case Syntax::TrailingCharacters: return "trailing characters";
    case Syntax::InvalidNumber: return "invalid number";
    case Syntax::NumberOutOfRange: return "number out of range";
    case Syntax::InvalidEscape: return "invalid escape";
    case Syntax::InvalidUnicode: return "invalid unicode code point";
    case Syntax::ControlChar: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Syntax::RecursionLimit: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// Takes the shortest digits that read back as the same double and places the point itself: 100
// gives digits "1" and exponent 2, hence "100.0", while 1.5e-7 stays in exponent form.
std::string float_form(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  // signbit, not a comparison with 0, since negative zero is not less than 0 and still has to come
  // out as "-0.0".
  if (std::signbit(v)) out += '-';
  double a = std::fabs(v);
  if (a == 0) return out + "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // d[.ddd]e±XX
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // atoi needs a terminated string, which buf is not, and it accepts the sign and padding zero:
  // "+02" gives 2, "-07" gives -7.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      // Digits before the point: 12.5 has digits "125" and exponent 1, so two go in front. Too few
      // digits are filled up with zeros, and ".0" keeps a whole number looking like a float.
      size_t int_len = static_cast<size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    } else {
      out += "0.";
      // 0.00123 has exponent -3, so two zeros go between the point and "123".
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
  }
  return out;
}

namespace {

// Characters shown escaped in the quoted form: controls, separators other than the space,
// format characters, private use and non-characters.
bool non_printable(uint32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  if (c < 0xa0) return false;
  static constexpr std::pair<uint32_t, uint32_t> ranges[] = {
      {0xa0, 0xa0},       {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},
      {0x6dd, 0x6dd},     {0x70f, 0x70f},     {0x1680, 0x1680},   {0x180e, 0x180e},
      {0x2000, 0x200f},   {0x2028, 0x202f},   {0x205f, 0x2064},   {0x2066, 0x206f},
      {0x3000, 0x3000},   {0xd800, 0xf8ff},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},
      {0xfffe, 0xffff},   {0x110bd, 0x110bd}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
      {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
  };
  for (auto [lo, hi] : ranges)
    if (c >= lo && c <= hi) return true;
  return false;
}

}  // namespace

std::string quoted_form(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t c = 0xfffd;  // not UTF-8: shown as the replacement character, a byte each
    size_t next = i;
    if (auto cp = base::utf8::decode_at(s, next)) c = *cp;
    // At least one byte is taken even if decoding left `next` where it was; otherwise the loop
    // would not end on malformed input.
    size_t n = next > i ? next - i : 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (non_printable(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else if (c == 0xfffd && n == 1) {
          // A single byte here is malformed input and would spoil the output if copied, so the
          // replacement character is written; a real U+FFFD takes three bytes and goes through the
          // branch below.
          out += "\xef\xbf\xbd";
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string Found::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return b ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + std::to_string(u) + "`";
    case Kind::Signed: return "integer `" + std::to_string(i) + "`";
    case Kind::Float: return "floating point `" + float_form(d) + "`";
    case Kind::String: return "string " + quoted_form(s);
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
  }
  return "value";
}

// For a wrong kind of value, where invalid_value is for a fitting kind with unacceptable content:
// a boolean in place of text gives "invalid type: boolean `true`, expected a string".
JsonError invalid_type(const Found& found, std::string_view expected) {
  return {"invalid type: " + found.describe() + ", expected " + std::string(expected)};
}
JsonError invalid_value(const Found& found, std::string_view expected) {
  return {"invalid value: " + found.describe() + ", expected " + std::string(expected)};
}
JsonError invalid_length(uint64_t count, std::string_view expected) {
  return {"invalid length " + std::to_string(count) + ", expected " + std::string(expected)};
}
JsonError missing_field(std::string_view name) { return {"missing field `" + std::string(name) + "`"}; }
JsonError duplicate_field(std::string_view name) {
  return {"duplicate field `" + std::string(name) + "`"};
}
JsonError unknown_variant(std::string_view given, std::span<const std::string_view> names) {
  return {"unknown variant `" + std::string(given) + "`, expected " + one_of(names)};
}

// The list form starts at three names: two give "`a` or `b`", three give "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "no variants";
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

// Just 1 takes the singular, so 0 gives "with 0 elements".
std::string with_elements(std::string_view expecting, size_t n) {
  return std::string(expecting) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

std::string elements_in_sequence(size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace base::json
