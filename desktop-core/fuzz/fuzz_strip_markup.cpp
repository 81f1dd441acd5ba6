// Any text through the markup removal and the long-message preview: never a
// crash or a hang; what comes out is bounded by what went in, and every
// mention of a preview reads "@name" where it points.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "desktop-core/messages/preview.h"
#include "desktop-core/messages/search_text.h"

using namespace desktop_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // Output bytes come from the input, plus at most one line feed for a last line without one.
  std::string plain = messages::search_text::strip_markup(input);
  if (plain.size() > input.size() + 1) std::abort();
  if (!plain.empty() && plain.back() != '\n') std::abort();
  // A line feed at the very end starts no other line.
  if (!input.empty() && input.back() != '\n' && input.back() != '\r' &&
      messages::search_text::strip_markup(std::string(input) + "\n") != plain)
    std::abort();

  if (!base::utf8::valid(input)) return 0;
  // Mentions at every "@" of the text, named by the word that follows it.
  std::u16string text16 = base::utf8::to_utf16(input);
  std::vector<MentionEntity> mentions;
  for (size_t i = 0; i < text16.size() && mentions.size() < 64; ++i) {
    if (text16[i] != u'@') continue;
    size_t j = i + 1;
    while (j < text16.size() && text16[j] >= u'a' && text16[j] <= u'z') ++j;
    MentionEntity m;
    m.kind = (i % 2) ? "member" : "agent";
    m.id = std::string(1, static_cast<char>('a' + (j - i) % 4));
    for (size_t k = i + 1; k < j; ++k) m.name.push_back(static_cast<char>(text16[k]));
    m.offset = i;
    m.length = j - i;
    mentions.push_back(std::move(m));
  }
  auto fitted = messages::preview_with_mentions(input, mentions);
  std::u16string posted = base::utf8::to_utf16(fitted.text);
  for (const auto& m : fitted.entities)
    if (!messages::is_valid_mention(posted, m)) std::abort();
  if (fitted.text.compare(0, messages::preview_notice(input).size(), messages::preview_notice(input)) != 0) std::abort();
  return 0;
}
