#pragma once
// The short stand-in text of a message too long to post, and the app's media
// form of server file URLs. Pure; any thread.
#include <string>
#include <string_view>
#include <vector>

#include "desktop-core/kernel/model/conversation.h"

namespace desktop_core::messages {

// The name of the uploaded full text that a preview points to.
inline constexpr std::string_view kLongMessageFile = "message.md";
inline constexpr std::string_view kLongMessageType = "text/markdown";

// The first 200 characters of the trimmed text, "…" and the notice naming the file.
std::string preview_notice(std::string_view text);

struct FittedPreview {
  std::string text;
  std::vector<MentionEntity> entities;
  bool operator==(const FittedPreview&) const = default;
};
// The preview with the mentions that still read "@name" inside it; everyone
// else mentioned is named once more after a line feed. Offsets in UTF-16 units.
FittedPreview preview_with_mentions(std::string_view text, const std::vector<MentionEntity>& mentions);
// The name the outbox uses for the same fit.
inline FittedPreview build_send_request(std::string_view text, const std::vector<MentionEntity>& mentions) {
  return preview_with_mentions(text, mentions);
}
// The mention's range of `text` (UTF-16 units) reads "@" + its name.
bool is_valid_mention(const std::u16string& text, const MentionEntity& mention);

// "/api/app/files/…" as "app://corvane/_media/files/…"; anything else unchanged.
std::string media_url(std::string_view url);

}  // namespace desktop_core::messages
