#include "desktop-core/messages/search_text.h"

#include <unordered_map>

#include "base/utf8.h"

namespace desktop_core::messages::search_text {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

bool ascii_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// One line's lookups, built once so that no rule scans ahead more than once:
// the next "]" and ")" at or after each position, and the maximal backtick
// runs with, per length, a cursor that only moves forward (the conversion
// only moves forward too, link texts included).
class Line {
 public:
  void reset(std::string_view line) {
    s_ = line;
    const size_t n = line.size();
    next_rb_.assign(n + 1, kNone);
    next_rp_.assign(n + 1, kNone);
    for (size_t i = n; i-- > 0;) {
      next_rb_[i] = line[i] == ']' ? i : next_rb_[i + 1];
      next_rp_[i] = line[i] == ')' ? i : next_rp_[i + 1];
    }
    runs_.clear();
    by_length_.clear();
    cursor_.clear();
    for (size_t i = 0; i < n;) {
      if (line[i] != '`') {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < n && line[j] == '`') ++j;
      by_length_[j - i].push_back(runs_.size());
      runs_.push_back({i, j - i});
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
        size_t rb = next_rb_[open + 1];
        size_t rp = kNone;
        if (rb != kNone && rb + 1 < to && s_[rb + 1] == '(') rp = next_rp_[rb + 2];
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
  struct Run {
    size_t start, length;
  };

  // The start of the first maximal run of `length` backticks at or after `from`, before `to`.
  size_t closing_run(size_t from, size_t length, size_t to) {
    auto list = by_length_.find(length);
    if (list == by_length_.end()) return kNone;
    size_t& k = cursor_[length];
    while (k < list->second.size() && runs_[list->second[k]].start < from) ++k;
    if (k == list->second.size()) return kNone;
    size_t start = runs_[list->second[k]].start;
    return start < to ? start : kNone;
  }

  std::string_view s_;
  std::vector<size_t> next_rb_, next_rp_;
  std::vector<Run> runs_;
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
