#pragma once
// Pi's model lists for the models probe: the replies of its RPC mode read by
// `pi_probe_reader`, and the table `pi --list-models` prints. Parsers are pure
// and keep no state; the reader is an async task any thread may run.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/channel.h"
#include "base/process/process.h"

namespace runner::drivers::oneshot {

inline constexpr const char* kPiStateRequestId = "tavik-state";
inline constexpr const char* kPiModelsRequestId = "tavik-models";

// "provider/id", or the id alone when no usable provider is given; none without a usable id.
std::optional<std::string> pi_model_qualified_id(const nlohmann::json& record);
// Model entries of a "get_available_models" reply; none when it failed or holds no list.
std::optional<std::vector<nlohmann::json>> parse_pi_rpc_models(const nlohmann::json& reply,
                                                               const std::optional<std::string>& current);
std::vector<nlohmann::json> parse_pi_list_models(std::string_view table);
bool looks_like_model_id(std::string_view word);

// What the reader shares with the probe.
struct PiProbeShared {
  std::mutex m;
  std::optional<std::string> current_model;
  std::optional<base::async::OneshotSender<nlohmann::json>> models_reply;  // used at most once

  std::optional<std::string> current() {
    std::lock_guard lk(m);
    return current_model;
  }
};

// Reads pi's RPC replies until its output ends.
boost::asio::awaitable<void> pi_probe_reader(base::process::Pipe out, std::shared_ptr<PiProbeShared> shared);

}  // namespace runner::drivers::oneshot
