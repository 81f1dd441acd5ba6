#pragma once
// Access levels: the one ladder that session access and hub links share.
//
// The words are what files and the wire carry ("full", "edit", "ask",
// "read_only"); code compares the enum. Values only; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavik/config/config.h"
#include "tavik/config/session_params.h"

namespace tavik::config {

// Lowest first: each level grants everything the levels below it grant.
enum class Access : std::uint8_t { ReadOnly, Ask, Edit, Full };

// The four words, exactly and case-sensitively; any other text is nothing.
std::optional<Access> parse_access(std::string_view word);
std::string_view access_word(Access level);
// The words for "must be one of" messages: "full, edit, ask, read_only".
inline constexpr std::string_view kAccessWords = "full, edit, ask, read_only";

// The `access` text of a hub origin's link as configured; "ask" when the
// origin's URL has no link. Local origins have no link either.
std::string link_access_word(const Config& cfg, const Origin& origin);
// What that link grants: a text outside the four words grants what
// "read_only" grants.
Access link_access(const Config& cfg, const Origin& origin);

}  // namespace tavik::config
