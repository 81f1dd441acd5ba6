/*
 * Cuts a long text to a short window, appends the notice and refits the mentions to the new text.
 * Mention offsets count UTF-16 units while the text is UTF-8, so lengths are converted on the way.
 * Mentions inside the window are shifted and checked against the finished preview, and those that
 * did not survive are appended as new tags. The media URL rewrite stands apart from this path.
 */
#include "desktop-core/messages/preview.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/utf8.h"

namespace desktop_core::messages {

namespace {

constexpr size_t kPreviewChars = 200;
constexpr std::string_view kFilesPrefix = "/api/app/files/";
constexpr std::string_view kMediaFiles = "app://corvane/_media/files/";

// UTF-16 units of UTF-8 text; an ill-formed byte reads as one U+FFFD.
uint64_t utf16_length(std::string_view s) {
  // decode_at has to move `pos` past a good character itself; only the ill-formed case steps here,
  // by one byte. "a" followed by U+1F600 counts 1 + 2 = 3.
  uint64_t n = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    auto cp = base::utf8::decode_at(s, pos);
    if (!cp) {
      ++pos;
      ++n;
      continue;
    }
    n += *cp >= 0x10000 ? 2 : 1;
  }
  return n;
}


// UTF-16 back to UTF-8, unpaired surrogates as U+FFFD.
std::string from_utf16(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The low
      // half is then skipped so that it is not read again as unpaired.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = base::utf8::kReplacement;
    }
    base::utf8::append(out, c);
  }
  return out;
}

// `start` and `end` are positions in the untrimmed text, as the mentions' offsets are. For "  hi"
// they are 2 and 4. `kept` is a view, so the text must outlive the window.
struct Window {
  std::string_view kept;  // the first 200 characters of the trimmed text
  uint64_t start = 0;     // UTF-16 units of the leading white space
  uint64_t end = 0;
};

Window preview_window(std::string_view text) {
  std::string_view body = base::utf8::trim_start(text);
  std::string_view lead = text.substr(0, text.size() - body.size());
  body = base::utf8::trim_end(body);
  Window w;
  w.kept = base::utf8::truncate_chars(body, kPreviewChars);
  w.start = utf16_length(lead);
  w.end = w.start + utf16_length(w.kept);
  return w;
}

std::string notice_for(std::string_view kept) {
  std::string out(kept);
  out += "\xE2\x80\xA6\n\n[The message above is a preview only. The full message is in the attached file ";
  out += kLongMessageFile;
  out += ". Read that file before responding.]";
  return out;
}

}  // namespace

std::string preview_notice(std::string_view text) { return notice_for(preview_window(text).kept); }

bool is_valid_mention(const std::u16string& text, const MentionEntity& mention) {
  if (mention.length == 0) return false;
  // Written as a subtraction because offset + length could wrap for huge values; the first test
  // keeps the subtraction from going below zero.
  if (mention.offset > text.size() || mention.length > text.size() - mention.offset) return false;
  std::u16string_view range(text.data() + mention.offset, mention.length);
  return from_utf16(range) == "@" + mention.name;
}

FittedPreview preview_with_mentions(std::string_view text, const std::vector<MentionEntity>& mentions) {
  Window w = preview_window(text);
  FittedPreview out;
  out.text = notice_for(w.kept);
  const std::u16string preview16 = base::utf8::to_utf16(out.text);

  std::vector<MentionEntity> inside;
  for (const auto& m : mentions) {
    // Only mentions wholly inside the window pass, and the length test guards the subtraction
    // after it. With two leading spaces before "@Ann hi" the window is 2 to 9, so "@Ann" at 2 with
    // length 4 passes and moves to 0.
    if (m.offset < w.start || m.length > w.end || m.offset > w.end - m.length) continue;
    MentionEntity moved = m;
    moved.offset -= w.start;
    if (is_valid_mention(preview16, moved)) inside.push_back(std::move(moved));
  }
  // Stable, so of two mentions at the same offset the caller's first one comes first and is the
  // one kept.
  std::stable_sort(inside.begin(), inside.end(),
                   [](const MentionEntity& a, const MentionEntity& b) { return a.offset < b.offset; });
  // A mention that starts inside the one before it goes, dropped or not.
  uint64_t prev_end = 0;
  bool have_prev = false;
  for (auto& m : inside) {
    bool overlaps = have_prev && m.offset < prev_end;
    prev_end = m.offset + m.length;
    have_prev = true;
    if (!overlaps) out.entities.push_back(m);
  }

  using Key = std::pair<std::string, std::optional<std::string>>;
  std::set<Key> keys;
  for (const auto& m : out.entities) keys.insert({m.kind, m.id});
  std::vector<MentionEntity> missing;
  // One insert both tests and records, so a person mentioned twice is appended once. Identity is
  // kind plus id; the name plays no part. Mentions cut off, misread or overlapped above come back
  // here.
  for (const auto& m : mentions)
    if (keys.insert({m.kind, m.id}).second) missing.push_back(m);
  if (missing.empty()) return out;

  out.text.push_back('\n');
  // Counted after the line feed, so it is the offset of the first tag. If it is 150, "@Ann @Bob"
  // yields offsets 150 and 155, each of length 4. Lengths are measured anew from the tag, not
  // taken from the caller.
  uint64_t at = utf16_length(out.text);
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i) {
      out.text.push_back(' ');
      ++at;
    }
    std::string tag = "@" + missing[i].name;
    MentionEntity added = missing[i];
    added.offset = at;
    added.length = utf16_length(tag);
    at += added.length;
    out.text += tag;
    out.entities.push_back(std::move(added));
  }
  return out;
}

std::string media_url(std::string_view url) {
  if (url.size() >= kFilesPrefix.size() && url.substr(0, kFilesPrefix.size()) == kFilesPrefix)
    return std::string(kMediaFiles) + std::string(url.substr(kFilesPrefix.size()));
  return std::string(url);
}

}  // namespace desktop_core::messages
