#include "tavik/config/hub_file.h"

#include <cerrno>

#include "base/crypto.h"
#include "tavik/config/home.h"

namespace tavik::config {

bool Persisted::token_matches(std::string_view presented) const {
  if (token.empty() || presented.empty()) return false;
  return base::crypto::constant_time_equal(token, presented);
}

LoadedHub load_hub_file(const std::filesystem::path& path) {
  LoadedHub out;
  auto text = read_text_file(path);
  if (!text.ok()) {
    if (text.error().os_error() != ENOENT)
      out.set_aside = set_aside_bad_file(path, "hub state", fmt::format("{:#}", text.error()));
    return out;
  }
  auto state = Persisted::from_text(*text);
  if (!state.ok()) {
    out.set_aside = set_aside_bad_file(path, "hub state", state.error().message());
    return out;
  }
  out.state = std::move(*state);
  out.read_ok = true;
  return out;
}

base::Result<void> save_hub_file(const std::filesystem::path& path, const Persisted& state) {
  return write_private(path, state.to_text());
}

}  // namespace tavik::config
