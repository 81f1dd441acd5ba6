/*
 * Strips light markdown line by line and joins text pieces for search. strip_markup tracks whether
 * it is inside a fenced block: fenced lines are copied as they are, while others lose their
 * leading marks and go through an Inline converter made for that line. The converter appends
 * straight to the shared output. join_lines is independent of this and does not strip markup.
 */
#include "desktop-core/messages/search_text.h"

#include <optional>
#include <unordered_map>

#include "base/utf8.h"

namespace desktop_core::messages::search_text {
namespace {

bool ascii_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

size_t run_length(std::string_view s, size_t at, char c) {
  size_t n = 0;
  while (at + n < s.size() && s[at + n] == c) ++n;
  return n;
}

// The inline rules over one remainder. Every forward search keeps its own
// cursor that only moves ahead, so lines full of unmatched ticks, brackets or
// link openers stay linear.
class Inline {
 public:
  // Keeps a view of the text, which must outlive the object. The cursors only move ahead, so one
  // object serves a single convert call.
  explicit Inline(std::string_view r) : r_(r) {}

  void convert(std::string& out) {
    size_t i = 0;
    while (i < r_.size()) {
      char c = r_[i];
      // Each asterisk outside code and escapes goes, paired or not: "2*3" becomes "23". A lone "~"
      // stays; only the doubled form is dropped.
      if (c == '*') {
        ++i;
      } else if (c == '~' && i + 1 < r_.size() && r_[i + 1] == '~') {
        i += 2;
      } else if (c == '\\') {
        // An escaped mark is written out at once and skipped, so it cannot act as markup: "\*a"
        // gives "*a". Before anything but ASCII punctuation the backslash is kept.
        if (i + 1 < r_.size() && ascii_punct(r_[i + 1])) {
          out += r_[i + 1];
          i += 2;
        } else {
          out += '\\';
          ++i;
        }
      } else if (c == '`') {
        size_t n = run_length(r_, i, '`');
        // A span closes only at a run of the same length: two ticks around "a`b" keep the inner
        // single tick. Its content is copied raw, so asterisks in code survive. Without a closing
        // run just the ticks are dropped and the text after them is converted as usual.
        auto close = next_run_of(n, i + n);
        if (close) {
          out.append(r_.substr(i + n, *close - (i + n)));
          i = *close + n;
        } else {
          i += n;
        }
      } else if (c == '[' || (c == '!' && i + 1 < r_.size() && r_[i + 1] == '[')) {
        size_t open = c == '[' ? i : i + 1;
        if (auto end = link_end(open)) {
          std::string_view text = r_.substr(open + 1, end->first - open - 1);
          // Needs its own object because cursors hold positions in their own view. The link text
          // ends at the first "]", so it contains none and no link inside it can be complete; the
          // nesting therefore stops at this level.
          Inline inner(text);
          inner.convert(out);
          i = end->second + 1;
        } else {
          // Only this one character is written and scanning resumes right after it, so the rest of
          // an incomplete link is still converted.
          out += c;
          ++i;
        }
      } else {
        out += c;
        ++i;
      }
    }
  }

 private:
  // The `]` and `)` of a link whose `[` is at `open`, when the form is complete.
  std::optional<std::pair<size_t, size_t>> link_end(size_t open) {
    size_t close = next_char(']', open + 1, bracket_);
    // The "(" must follow the "]" directly: "[a] (b)" is not a link and stays as written.
    if (close == std::string_view::npos || close + 1 >= r_.size() || r_[close + 1] != '(') return std::nullopt;
    size_t paren = next_char(')', close + 2, paren_);
    if (paren == std::string_view::npos) return std::nullopt;
    return std::make_pair(close, paren);
  }

  struct Cursor {
    bool set = false;
    size_t at = 0;  // the first match at or after the last query, or npos
  };
  size_t next_char(char c, size_t from, Cursor& cur) {
    // The stored match is reused while it is not behind `from`; this is right only if queries
    // never go backwards. A stored npos is final, as a later start cannot find what an earlier one
    // missed.
    if (!cur.set || (cur.at != std::string_view::npos && cur.at < from)) {
      cur.at = r_.find(c, from);
      cur.set = true;
    }
    return cur.at;
  }

  // The start of the first maximal run of exactly `n` ticks at or after `from`.
  std::optional<size_t> next_run_of(size_t n, size_t from) {
    // The index of runs is built at the first tick, so lines without ticks do not pay for it.
    if (!runs_built_) {
      size_t i = 0;
      while (i < r_.size()) {
        size_t t = r_.find('`', i);
        if (t == std::string_view::npos) break;
        size_t len = run_length(r_, t, '`');
        by_len_[len].starts.push_back(t);
        i = t + len;
      }
      runs_built_ = true;
    }
    auto it = by_len_.find(n);
    if (it == by_len_.end()) return std::nullopt;
    auto& idx = it->second;
    while (idx.at < idx.starts.size() && idx.starts[idx.at] < from) ++idx.at;
    if (idx.at == idx.starts.size()) return std::nullopt;
    return idx.starts[idx.at];
  }

  // `starts` ascends; entries before `at` were passed by earlier queries and are not looked at
  // again.
  struct Runs {
    std::vector<size_t> starts;
    size_t at = 0;
  };
  std::string_view r_;
  Cursor bracket_;
  Cursor paren_;
  bool runs_built_ = false;
  std::unordered_map<size_t, Runs> by_len_;
};

struct Fence {
  char ch = 0;
  size_t len = 0;
  std::string_view info;
};

// `s` starts without white space.
std::optional<Fence> fence_line(std::string_view s) {
  if (s.empty() || (s[0] != '`' && s[0] != '~')) return std::nullopt;
  size_t n = run_length(s, 0, s[0]);
  if (n < 3) return std::nullopt;
  std::string_view rest = s.substr(n);
  // Three ticks, a word and three ticks on one line are inline code, not an opening fence. Tilde
  // fences have no such limit.
  if (s[0] == '`' && rest.find('`') != std::string_view::npos) return std::nullopt;
  return Fence{s[0], n, base::utf8::trim(rest)};
}

// Also true for an empty text. Matches lines such as "---", "===" and "| :-- |".
bool rule_only(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '*' && c != '-' && c != ':' && c != '=' && c != '_' && c != '|') return false;
  return true;
}

}  // namespace

std::string strip_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Fence open;  // ch 0: outside a fenced block
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Removes the carriage return of a CRLF ending only; one at the very end of the text, with no
    // line feed after it, stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view s = base::utf8::trim_start(line);
    auto fence = fence_line(s);
    if (open.ch) {
      // A closing fence has the same character, at least the opening length and nothing after it:
      // four ticks close a block opened with three, while three ticks plus "js" count as content.
      // An unclosed block runs to the end of the text.
      if (fence && fence->ch == open.ch && fence->len >= open.len && fence->info.empty()) {
        open = Fence{};
      } else {
        out.append(line);
        out += '\n';
      }
      continue;
    }
    if (fence) {
      open = *fence;
      continue;
    }
    if (s.empty() || rule_only(s)) continue;
    size_t k = 0;
    while (k < s.size() && (s[k] == ' ' || s[k] == '#' || s[k] == '>')) ++k;
    Inline conv(s.substr(k));
    conv.convert(out);
    out += '\n';
  }
  return out;
}

std::pair<std::string, std::string> join_lines(std::vector<std::string> pieces, std::string author_name) {
  std::string text;
  for (const auto& p : pieces) {
    auto t = base::utf8::trim(p);
    if (t.empty()) continue;
    // The separator goes before each kept piece but the first, so dropped pieces leave no blank
    // line: " a ", "" and "b" give "a", a line feed and "b".
    if (!text.empty()) text += '\n';
    text += t;
  }
  if (text.empty()) author_name.clear();
  return {std::move(text), std::move(author_name)};
}

}  // namespace desktop_core::messages::search_text
