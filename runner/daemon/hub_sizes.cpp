#include "runner/daemon/hub_sizes.h"

#include <string_view>

namespace runner::daemon {

using nlohmann::json;

namespace {

// Words chosen from a list (an agent, a model, a level, an id).
constexpr std::size_t kWord = 256;
// A session's name, shown in lists and titles.
constexpr std::size_t kName = 512;
constexpr std::size_t kPath = 4096;
// Standing instructions and the prefixes put before a prompt.
constexpr std::size_t kInstructions = 64u << 10;
// Items of a list (folders to make, arguments, questions, an answer's choices).
constexpr std::size_t kItems = 64;

struct Bound {
  std::string_view field;
  std::size_t bytes;
};

constexpr Bound kBounds[] = {
    {"name", kName},
    {"text", kMaxHubPrompt},
    {"cwd", kPath},
    {"resume", kPath},
    {"instructions", kInstructions},
    {"fresh_prefix", kInstructions},
    {"reused_prefix", kInstructions},
};

std::size_t bound_of(std::string_view field) {
  for (const auto& b : kBounds)
    if (b.field == field) return b.bytes;
  return kWord;
}

base::Result<void> text_fits(std::string_view field, const std::string& text, std::size_t bound) {
  if (text.size() <= bound) return base::ok();
  return base::make_error("`{}` is {} bytes; a hub may send at most {}", field, text.size(), bound);
}

// A list of texts, each within `bound`.
base::Result<void> list_fits(std::string_view field, const json& list, std::size_t bound) {
  if (list.size() > kItems) return base::make_error("`{}` has {} items; a hub may send at most {}", field, list.size(), kItems);
  for (const auto& item : list) {
    if (item.is_string()) BASE_TRY(text_fits(field, item.get_ref<const std::string&>(), bound));
    else if (!item.is_primitive()) return base::make_error("`{}` may hold only texts", field);
  }
  return base::ok();
}

base::Result<void> answers_fit(const json& answers) {
  if (!answers.is_object()) return base::ok();
  if (answers.size() > kItems)
    return base::make_error("`answers` has {} questions; a hub may send at most {}", answers.size(), kItems);
  for (auto it = answers.begin(); it != answers.end(); ++it) {
    BASE_TRY(text_fits("answers", it.key(), kWord));
    if (it->is_string()) BASE_TRY(text_fits("answers", it->get_ref<const std::string&>(), kMaxHubPrompt));
    else if (it->is_array()) BASE_TRY(list_fits("answers", *it, kMaxHubPrompt));
  }
  return base::ok();
}

}  // namespace

base::Result<void> check_hub_sizes(const json& params) {
  if (!params.is_object()) return base::ok();
  for (auto it = params.begin(); it != params.end(); ++it) {
    const std::string& field = it.key();
    if (field == "answers") {
      BASE_TRY(answers_fit(*it));
    } else if (it->is_string()) {
      BASE_TRY(text_fits(field, it->get_ref<const std::string&>(), bound_of(field)));
    } else if (it->is_array()) {
      BASE_TRY(list_fits(field, *it, kPath));
    } else if (it->is_object()) {
      // No session setting is an object; whatever rides along stays small.
      const auto size = it->dump(-1, ' ', false, json::error_handler_t::replace).size();
      if (size > kInstructions)
        return base::make_error("`{}` is {} bytes; a hub may send at most {}", field, size, kInstructions);
    }
  }
  return base::ok();
}

}  // namespace runner::daemon
