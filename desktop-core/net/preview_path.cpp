/*
 * Derives a preview file's path from an attachment's URL and display name without touching the
 * disk. The URL is checked by resolve_media_path, whose cache key names the folder and whose
 * extension steps in when the display name has no office one.
 */
#include "desktop-core/net/preview_path.h"

#include <algorithm>
#include <cctype>

#include "base/utf8.h"
#include "desktop-core/net/media_path.h"

namespace desktop_core::net::media_gateway {

bool is_office_document(std::string_view extension) {
  if (extension.empty()) return false;
  std::string e(extension);
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view o : {"doc", "xls", "ppt", "key", "rtf", "docx", "xlsx", "pptx", "pages", "numbers"})
    if (e == o) return true;
  return false;
}

namespace {
// The last component of a display name; "attachment" when there is no usable one,
// so no folder part, "." or ".." ever reaches the path.
std::string file_name_of(std::string_view name) {
  size_t slash = name.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || !base::utf8::valid(last)) return "attachment";
  return std::string(last);
}

std::string_view extension_of(std::string_view file) {
  size_t dot = file.rfind('.');
  // ".docx" counts as a name without an extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  return file.substr(dot + 1);
}
}  // namespace

Result<std::filesystem::path> preview_path(const std::filesystem::path& previews_dir, const std::string& account_key,
                                           std::string_view url, std::string_view name, int64_t wall_seconds) {
  std::string u(url);
  constexpr std::string_view kApi = "/api/app/files/";
  // An API file path is rewritten to its media form, so both spellings pass the same key checks.
  if (u.compare(0, kApi.size(), kApi) == 0) u = "/_media/files/" + u.substr(kApi.size());
  if (u.rfind("/_media/files/", 0) != 0 && u.rfind("app://corvane/_media/files/", 0) != 0)
    return errors::quick_look_unsupported();
  auto target = resolve_media_path(u, wall_seconds);
  if (!target) return std::move(target).error();
  std::string file = file_name_of(name);
  // The display name decides first: "Plan.DOCX" stays as it is, while "Plan.v2" with a key ending
  // in ".docx" becomes "Plan.v2.docx".
  if (!is_office_document(extension_of(file))) {
    if (!is_office_document(target->extension)) return errors::quick_look_unsupported();
    file += "." + target->extension;
  }
  // The shortened key separates attachments that share a display name.
  return previews_dir / account_key / target->cache_key.substr(0, 16) / file;
}

}  // namespace desktop_core::net::media_gateway
