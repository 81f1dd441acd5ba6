/*
 * Turns an app media URL into the API path to request, the hash that names its cache entry and a
 * file extension. The decoded path chooses between connector avatars and files, and other paths
 * are refused. For a file, the decoded key is checked and gives the extension, while the API path
 * is rebuilt from the raw segments, so both readings of the URL have to pass. The hash is taken
 * over the finished API path, with a week number added for avatars.
 */
#include "desktop-core/net/media_path.h"
#include "base/percent.h"
#include "base/query.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/utf8.h"
#include "desktop-core/kernel/path_segment.h"

namespace desktop_core::net::media_gateway {

namespace {

Error invalid(std::string message) { return Error::validation("invalid_media_path", std::move(message)); }

std::string percent_decode(std::string_view s, bool plus_is_space) {
  return base::percent::decode(s, plus_is_space ? base::percent::Plus::kSpace : base::percent::Plus::kLiteral);
}

// The allowed characters include no slash, dot or percent sign, so an accepted name goes into the
// API path without encoding.
bool connector_name_ok(std::string_view n) {
  if (n.empty() || n.size() > 32 || !(n[0] >= 'a' && n[0] <= 'z')) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string extension_of(std::string_view key) {
  std::string_view last = key.substr(key.rfind('/') == std::string_view::npos ? 0 : key.rfind('/') + 1);
  size_t dot = last.rfind('.');
  // A lone leading dot starts a hidden name, not an extension: "a/.png" gives "bin", while
  // "a/B.PNG" gives "png".
  if (dot == std::string_view::npos || last == ".." || (dot == 0 && last.find('.') == last.rfind('.'))) return "bin";
  std::string_view ext = last.substr(dot + 1);
  if (ext.size() > 10 || !std::all_of(ext.begin(), ext.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
    return "bin";
  std::string out(ext);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<MediaTarget> resolve_media_path(std::string_view url, int64_t wall_seconds) {
  std::string_view t = base::utf8::trim(url);
  if (t.substr(0, 13) == "app://corvane") t.remove_prefix(13);
  // The split comes before decoding, so an escaped "?" stays part of the path.
  size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
  std::string path = base::utf8::decode_lossy(percent_decode(raw_path, false));

  constexpr std::string_view kConnectors = "/_media/connectors/";
  constexpr std::string_view kFiles = "/_media/files/";
  if (path.size() >= 19 && path.compare(0, kConnectors.size(), kConnectors) == 0) {
    if (!query.empty()) return invalid("connector avatar path takes no query parameters");
    constexpr std::string_view kAvatar = "/avatar";
    // 26 is the 19-character prefix plus "/avatar". "/_media/connectors/avatar" has 25 and matches
    // both ends by sharing a slash; without this test the name's length below would wrap around.
    if (path.size() < 26 || path.compare(path.size() - kAvatar.size(), kAvatar.size(), kAvatar) != 0)
      return invalid("connector media path must be `/_media/connectors/<name>/avatar`");
    std::string name = path.substr(kConnectors.size(), path.size() - kConnectors.size() - kAvatar.size());
    if (!connector_name_ok(name) || fmt::format("/_media/connectors/{}/avatar", name) != path)
      return invalid("illegal connector name in media gateway request");
    MediaTarget m;
    m.api_path = fmt::format("/api/app/connectors/{}/avatar", name);
    // The week goes into the hash but not into the request: second 604799 is week 0 and 604800 is
    // week 1, so an avatar gets a new cache key while its API path stays the same.
    int64_t week = wall_seconds < 0 ? 0 : wall_seconds / 604800;
    m.cache_key = base::crypto::sha256_hex(fmt::format("{}#b={}", m.api_path, week));
    m.extension = "bin";
    return m;
  }
  if (path.size() >= 14 && path.compare(0, kFiles.size(), kFiles) == 0) {
    std::string key = path.substr(kFiles.size());
    bool bad = key.empty() || key.find('\\') != std::string::npos ||
               std::any_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    // Walks the decoded key, so "a%2F..%2Fb" is seen as "a/../b" and refused, as are empty
    // segments from a doubled or trailing slash.
    for (size_t start = 0; !bad;) {
      size_t slash = key.find('/', start);
      std::string_view seg = std::string_view(key).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (seg.empty() || seg == "." || seg == "..") bad = true;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // The API path re-encodes each segment as it came, decoded: an escaped "?"
    // or "/" stays inside its segment instead of becoming a query or a separator.
    std::vector<std::string> raw_segments;
    for (size_t start = 0;;) {
      size_t slash = raw_path.find('/', start);
      raw_segments.emplace_back(raw_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    // "/_media/files/k" splits into "", "_media", "files" and "k", so the key starts at index 3.
    // "/_media%2Ffiles/k" decodes to the right prefix but has three raw segments, and is refused.
    if (raw_segments.size() < 4 || !raw_segments[0].empty() || percent_decode(raw_segments[1], false) != "_media" ||
        percent_decode(raw_segments[2], false) != "files")
      bad = true;
    std::string key_text;
    for (size_t i = 3; !bad && i < raw_segments.size(); ++i) {
      auto seg = path_segment(base::utf8::decode_lossy(percent_decode(raw_segments[i], false)));
      if (!seg) {
        bad = true;
        break;
      }
      if (i > 3) key_text.push_back('/');
      key_text += *seg;
    }
    if (bad) return Error::validation("media_path_traversal", "illegal file key in media gateway request");
    auto pairs = base::query::parse_text(query);
    if (!pairs) return invalid("media gateway query is not UTF-8");
    std::vector<std::string> kept;
    for (const auto& [k, v] : *pairs) {
      if (k == "w" && !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        kept.push_back("w=" + v);
      else if (k == "mode" && (v == "model3d" || v == "inline" || v == "text" || v == "html"))
        kept.push_back("mode=" + v);
    }
    // Sorting gives "w=200&mode=text" and "mode=text&w=200" one API path and so one cache entry.
    // Parameters not kept above are dropped without an error.
    std::sort(kept.begin(), kept.end());
    MediaTarget m;
    m.api_path = "/api/app/files/" + key_text;
    if (!kept.empty()) {
      m.api_path.push_back('?');
      for (size_t i = 0; i < kept.size(); ++i) {
        if (i) m.api_path.push_back('&');
        m.api_path += kept[i];
      }
    }
    m.cache_key = base::crypto::sha256_hex(m.api_path);
    m.extension = extension_of(key);
    return m;
  }
  return invalid("media gateway only serves `/_media/files/<key>` and `/_media/connectors/<name>/avatar`");
}

}  // namespace desktop_core::net::media_gateway
