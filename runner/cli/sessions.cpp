#include "runner/cli/sessions.h"

#include <cstddef>

namespace runner::cli {

namespace {
// Records a page asks for: the most the daemon gives at once.
constexpr std::size_t kPage = 10'000;
// Pages read at most: a cursor that never ends (a daemon at fault) stops here.
constexpr std::size_t kMostPages = 100'000;
}  // namespace

boost::asio::awaitable<base::Result<nlohmann::json>> all_sessions(ListCall call) {
  auto r = co_await call(nlohmann::json::object());
  if (!r || r->is_array()) co_return r;
  nlohmann::json all = nlohmann::json::array();
  for (std::size_t pages = 0;; ++pages) {
    auto got = r->is_object() ? r->find("sessions") : r->end();
    if (!r->is_object() || got == r->end() || !got->is_array())
      co_return base::Error("session.list answered with neither a list nor `sessions`");
    for (auto& s : *got) all.push_back(std::move(s));
    auto next = r->find("next");
    if (next == r->end() || !next->is_string()) break;
    if (pages + 1 >= kMostPages) co_return base::Error("session.list gave more pages than it can hold");
    nlohmann::json params = {{"limit", kPage}, {"cursor", *next}};
    r = co_await call(std::move(params));
    if (!r) co_return r;
  }
  co_return all;
}

}  // namespace runner::cli
