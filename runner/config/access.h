#pragma once
// Access levels: the one ladder that session access and hub links share.
//
// The words are what files and the wire carry ("full", "edit", "ask",
// "read_only"); code compares the enum. Values only; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runner/config/config.h"
#include "runner/config/session_params.h"

namespace runner::config {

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

// What a hub may call, by its link's level: "fs.read" and "fs.stat" at every
// level, "fs.write" and "fs.edit" from "edit" up, every other method only at
// "full"; a local origin passes. The refusal names the method and the link's
// access word as configured. The daemon checks it before a method reaches the
// machine, the machine again on its own calls.
base::Result<void> method_allowed(const Config& cfg, const Origin& origin, std::string_view method);

// Whether a `daemon.update` from `origin` may only run when the daemon is idle.
bool update_only_if_idle(const Config& cfg, const Origin& origin, bool if_idle);

}  // namespace runner::config
