#include "desktop-core/messages/search_text.h"

#include <unordered_map>

#include "base/utf8.h"

namespace desktop_core::messages::search_text {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

bool ascii_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// One line's lookups, so that no rule scans ahead more than once: the next "]"
// and ")" remembered as the conversion moves forward (link texts included), and
// the maximal backtick runs by length, each length with a cursor that only
// moves forward too.
class Line {
 public:
  void reset(std::string_view line) {
    s_ = line;
    rb_ = rp_ = kUnset;
    for (auto& [length, list] : by_length_) list.clear();
    cursor_.clear();
    const size_t n = line.size();
    for (size_t i = 0; i < n;) {
      if (line[i] != '`') {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < n && line[j] == '`') ++j;
      by_length_[j - i].push_back(i);
      i = j;
    }
  }

  // Converts [from, to) of the line onto `out`.
  void convert(size_t from, size_t to, std::string& out) {
    size_t i = from;
    while (i < to) {
      const char c = s_[i];
      if (c == '*') {
        ++i;
      } else if (c == '~') {
        if (i + 1 < to && s_[i + 1] == '~') {
          i += 2;
        } else {
          out.push_back('~');
          ++i;
        }
      } else if (c == '\\') {
        if (i + 1 < to && ascii_punct(s_[i + 1])) {
          out.push_back(s_[i + 1]);
          i += 2;
        } else {
          out.push_back('\\');
          ++i;
        }
      } else if (c == '`') {
        size_t j = i;
        while (j < to && s_[j] == '`') ++j;
        size_t close = closing_run(j, j - i, to);
        if (close == kNone) {
          i = j;
        } else {
          out.append(s_.substr(j, close - j));
          i = close + (j - i);
        }
      } else if (c == '[' || (c == '!' && i + 1 < to && s_[i + 1] == '[')) {
        size_t open = c == '[' ? i : i + 1;
        size_t rb = next_of(']', open + 1, rb_);
        size_t rp = kNone;
        if (rb != kNone && rb + 1 < to && s_[rb + 1] == '(') rp = next_of(')', rb + 2, rp_);
        if (rp == kNone || rp >= to) {
          out.push_back(c);
          ++i;
        } else {
          convert(open + 1, rb, out);  // a link text holds no "]", so this goes one level deep at most
          i = rp + 1;
        }
      } else {
        out.push_back(c);
        ++i;
      }
    }
  }

 private:
  static constexpr size_t kUnset = static_cast<size_t>(-2);

  // The first `ch` at or after `from`. `found` keeps the last answer: it came
  // from a search that started no later than `from` (the conversion only
  // moves forward), so while it is not behind `from` it is still the answer,
  // and the line is scanned once per character in all.
  size_t next_of(char ch, size_t from, size_t& found) const {
    if (found != kUnset && (found == kNone || found >= from)) return found;
    size_t at = s_.find(ch, from);
    found = at == std::string_view::npos ? kNone : at;
    return found;
  }

  // The start of the first maximal run of `length` backticks at or after `from`, before `to`.
  size_t closing_run(size_t from, size_t length, size_t to) {
    auto list = by_length_.find(length);
    if (list == by_length_.end()) return kNone;
    size_t& k = cursor_[length];
    while (k < list->second.size() && list->second[k] < from) ++k;
    if (k == list->second.size()) return kNone;
    size_t start = list->second[k];
    return start < to ? start : kNone;
  }

  std::string_view s_;
  size_t rb_ = kUnset, rp_ = kUnset;
  // Starts of the line's maximal backtick runs by length, with a cursor per length.
  std::unordered_map<size_t, std::vector<size_t>> by_length_;
  std::unordered_map<size_t, size_t> cursor_;
};

struct Fence {
  char ch = 0;
  size_t run = 0;
  std::string_view info;
};

// A fence line's character, run and info text, or none.
std::optional<Fence> fence_of(std::string_view s) {
  if (s.empty() || (s[0] != '`' && s[0] != '~')) return std::nullopt;
  Fence f;
  f.ch = s[0];
  while (f.run < s.size() && s[f.run] == f.ch) ++f.run;
  if (f.run < 3) return std::nullopt;
  std::string_view rest = s.substr(f.run);
  if (f.ch == '`' && rest.find('`') != std::string_view::npos) return std::nullopt;
  f.info = base::utf8::trim(rest);
  return f;
}

bool only_rule_chars(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '*' && c != '-' && c != ':' && c != '=' && c != '_' && c != '|') return false;
  return true;
}

}  // namespace

std::string strip_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Line line;
  std::optional<Fence> open;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    std::string_view raw = lf == std::string_view::npos ? text.substr(pos) : text.substr(pos, lf - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    if (lf != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

    std::string_view s = base::utf8::trim_start(raw);
    auto fence = fence_of(s);
    if (open) {
      if (fence && fence->ch == open->ch && fence->run >= open->run && fence->info.empty()) {
        open.reset();
      } else {
        out.append(raw);
        out.push_back('\n');
      }
      continue;
    }
    if (fence) {
      open = fence;
      continue;
    }
    if (s.empty() || only_rule_chars(s)) continue;
    size_t skip = 0;
    while (skip < s.size() && (s[skip] == ' ' || s[skip] == '#' || s[skip] == '>')) ++skip;
    s.remove_prefix(skip);
    line.reset(s);
    line.convert(0, s.size(), out);
    out.push_back('\n');
  }
  return out;
}

std::pair<std::string, std::string> join_lines(std::vector<std::string> pieces, std::string author_name) {
  std::string text;
  for (const auto& p : pieces) {
    auto t = base::utf8::trim(p);
    if (t.empty()) continue;
    if (!text.empty()) text += '\n';
    text += t;
  }
  if (text.empty()) author_name.clear();
  return {std::move(text), std::move(author_name)};
}

}  // namespace desktop_core::messages::search_text
