#pragma once
// The installation's identifier, kept in `install_id.txt` of the data directory.
#include <filesystem>
#include <string>

namespace desktop_core::messages {

// The stored UUID (trimmed, ASCII lower-cased, in whichever of its four text
// forms it was written); a missing, unreadable or malformed file is replaced by
// a fresh hyphenated one. Never fails: a file that cannot be written leaves the
// new id in use for this run. Blocking.
std::string load_install_id(const std::filesystem::path& file);

// One of the hyphenated, 32-digit, braced or "urn:uuid:" forms (lower-case input).
bool is_uuid_text(std::string_view text);

}  // namespace desktop_core::messages
