#pragma once
// What extra tools an installed codex offers (web browser, computer use, image
// generation): its `features list` output, kept to what the plugins enabled in
// its home actually provide. Pure apart from the file reads of
// `installed_plugins` (blocking); any thread.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace runner::agents::codex {

// `CODEX_HOME`, else ~/.codex.
std::filesystem::path codex_home();
// Plugins enabled in `config.toml` whose cache directory exists, in file order, each once.
std::vector<std::string> installed_plugins(const std::filesystem::path& home);
// "browser", "computer_use", "image_generation" from lines ending in "true", each once.
std::vector<std::string> parse_capabilities(std::string_view text);
// `parse_capabilities` of the listing, with browser and computer use kept only
// when a plugin provides them.
std::vector<std::string> filter_capabilities(std::vector<std::string> candidates,
                                             const std::vector<std::string>& plugins);

}  // namespace runner::agents::codex
