#include "tavik/machine/computer.h"

#include <algorithm>

namespace tavik::machine::computer {

using nlohmann::json;
using boost::asio::awaitable;

const std::vector<std::string>& tool_names() {
  static const std::vector<std::string> k = {
      "computer_list_apps", "computer_get_state", "computer_click",     "computer_type",
      "computer_key",       "computer_scroll",    "computer_drag",      "computer_set_value",
      "computer_action",    "computer_steps",     "computer_open_app"};
  return k;
}

bool is_tool(const std::string& name) {
  const auto& k = tool_names();
  return std::find(k.begin(), k.end(), name) != k.end();
}

namespace {

constexpr const char* kNeedsMacos = "computer use needs macOS";

class Unavailable final : public ComputerTools {
 public:
  bool possible() override { return false; }
  Gate level(const config::Config&, const config::Origin&, bool) override { return Gate::refused(kNeedsMacos); }
  json list(const config::Config&, const config::Origin&, bool) override { return json::array(); }
  awaitable<base::Result<json>> call(const config::Call&, Gate, const config::Config&, const config::Origin&,
                                     approvals::Approvals&) override {
    co_return base::Error(kNeedsMacos);
  }
  awaitable<base::Result<json>> approved(const std::string&, json, const config::Config&,
                                         const config::Origin&) override {
    co_return base::Error(kNeedsMacos);
  }
  awaitable<base::Result<json>> method(const std::string&, const json&, const config::Config&,
                                       const config::Origin&) override {
    co_return base::Error(kNeedsMacos);
  }
};

}  // namespace

std::shared_ptr<ComputerTools> make_unavailable() { return std::make_shared<Unavailable>(); }

}  // namespace tavik::machine::computer
