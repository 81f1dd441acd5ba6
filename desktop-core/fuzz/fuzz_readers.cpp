// Any byte string fed to the desktop core's readers gives a record or an error: never a crash,
// a hang or unbounded memory. What reads is written back and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "desktop-core/kernel/caller_context.h"
#include "desktop-core/kernel/model/conversation.h"
#include "desktop-core/kernel/options.h"

using namespace desktop_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto ctx = read_caller_context(input);
  if (ctx) {
    auto again = read_caller_context(base::json::to_compact(*ctx));
    if (!again || !(*again == *ctx)) std::abort();
  } else {
    (void)ctx.error().message();
    if (!(caller_context_or_default(input) == CallerContext{})) std::abort();
  }

  auto opts = read_core_options(input);
  if (opts.options) {
    auto again = read_core_options(base::json::to_compact(*opts.options));
    if (!again.options || !(*again.options == *opts.options)) std::abort();
  } else if (opts.error.rfind("invalid DesktopCoreOptions: ", 0) != 0) {
    std::abort();
  }

  // The value readers over the same text, when it is JSON at all.
  auto value = base::json::parse_value(input);
  if (value) {
    auto params = read_api_request_params(*value);
    if (!params && params.error().code != "invalid_api_params") std::abort();
    // The records the argument reader takes mentions and a reply quote into.
    auto ents = base::json::read_value<std::vector<MentionEntity>>(*value);
    if (ents) {
      auto back = read_entities_json(entities_json(*ents));
      if (back != *ents) std::abort();
    }
    (void)base::json::read_value<ReplyQuoteRef>(*value);
  }
  (void)read_entities_json(std::string(input));
  (void)read_quote_json(std::string(input));
  return 0;
}
