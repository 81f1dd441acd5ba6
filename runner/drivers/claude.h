#pragma once
// The `claude` stream-JSON driver: one long-lived process per live session,
// prompts and control answers as JSON lines on its stdin, its output lines
// mapped to driver messages by `claude::State`. Permission asks and questions
// arrive as control requests and wait in the driver's maps until the runner
// approves or answers them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/drivers/driver.h"
#include "runner/protocol/records.h"

namespace runner::drivers::claude {

// A file written privately under `run/` of the runner home, deleted when dropped.
class PrivateFile {
 public:
  static base::Result<PrivateFile> write(const std::string& file_name, std::string_view contents);
  PrivateFile() = default;
  PrivateFile(PrivateFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PrivateFile& operator=(PrivateFile&& o) noexcept;
  ~PrivateFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Version text -> whether it is 2.1 or later ("3" and "10.0" are; "2.0" and "" are not).
bool at_least_2_1(std::string_view version);
// Whether the executable accepts "--append-system-prompt-file" (cached per path and mtime).
boost::asio::awaitable<bool> takes_prompt_file(std::filesystem::path exe);
bool is_recommended_label(std::string_view label);
std::vector<protocol::QuestionItem> parse_claude_questions(const nlohmann::json& input);
// True for ids safe to put in a file name (letters, digits, "-" and "_", at most 128).
bool is_plain_id(std::string_view id);

// The arguments after the program: stream-JSON mode, access, model, effort,
// resume or session id, instructions, ephemeral, extra arguments.
std::vector<std::string> build_args(const LaunchSpec& spec, const std::string& session_id,
                                    const std::optional<std::filesystem::path>& prompt_file, bool resume);

// Lines written to claude.
nlohmann::json user_message_line(std::string_view text);
nlohmann::json initialize_line();
nlohmann::json interrupt_line(std::uint64_t seq);

// Spawns claude for `spec` with the executable `exe`; the driver's messages go to `tx`.
boost::asio::awaitable<base::Result<std::unique_ptr<DriverImpl>>> spawn(std::filesystem::path exe, LaunchSpec spec,
                                                                       DriverSender tx);

// Steering: one more user line into the running turn of a claude driver.
boost::asio::awaitable<base::Result<void>> send_user_message(DriverImpl& driver, std::string text);

// For the models probe.
std::optional<nlohmann::json> next_model_entry(const nlohmann::json& element);
std::vector<nlohmann::json> default_models();

}  // namespace runner::drivers::claude
