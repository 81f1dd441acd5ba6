#include "runner/config/hub_file.h"

#include "base/crypto.h"
#include "runner/config/home.h"
#include "runner/config/keep_aside.h"

namespace runner::config {

bool Persisted::hub_token_matches(std::string_view stored, std::string_view presented) {
  if (stored.empty() || presented.empty()) return false;
  return base::crypto::constant_time_equal(stored, presented);
}

LoadedHub load_hub_file(const std::filesystem::path& path) {
  auto loaded = load_or_keep_aside<Persisted>(path, "hub state", Persisted::from_text);
  LoadedHub out;
  out.read_ok = loaded.value.has_value();
  if (loaded.value) out.state = std::move(*loaded.value);
  out.set_aside = std::move(loaded.set_aside);
  return out;
}

base::Result<void> save_hub_file(const std::filesystem::path& path, const Persisted& state) {
  return write_private(path, state.to_text());
}

}  // namespace runner::config
