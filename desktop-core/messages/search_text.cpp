#include "desktop-core/messages/search_text.h"

#include "base/utf8.h"

namespace desktop_core::messages::search_text {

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
