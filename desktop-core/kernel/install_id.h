#pragma once
// The installation's identifier, kept in `install_id.txt` of the data directory.
#include <filesystem>
#include <string>

namespace desktop_core {

// The stored UUID, in whichever of its four text forms and whatever case it
// was written, as the lower-case hyphenated one every header, status and poll
// body carries; the file is left as it is. A missing, unreadable or malformed
// file is replaced by a fresh hyphenated one. Never fails: a file that cannot
// be written leaves the new id in use for this run. Blocking.
std::string load_install_id(const std::filesystem::path& file);

}  // namespace desktop_core
