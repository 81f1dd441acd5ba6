#pragma once
// Parameters of the machine methods (`fs.*`, `exec*`, `tools.call`) and the
// bodies of the hub's machine routes. Method parameters are read from the
// request's parsed `params` value; the hub bodies from their JSON text. The
// `check()` functions are the value rules that the tools apply right after
// reading, with their messages; they return the first broken rule.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json/error.h"

namespace runner::config {

// `fs.read` from a hub or local client; read by the machine's file tools.
struct ReadParams {
  std::string path;
  std::optional<std::string> encoding;
  std::optional<uint64_t> offset;
  std::optional<uint64_t> limit;
  static base::json::Result<ReadParams> from_value(nlohmann::json value);
  // Resolved line window ("utf8" only): offset default 1, limit default 2000.
  struct Checked {
    bool base64 = false;
    uint64_t offset = 1;
    uint64_t limit = 2000;
  };
  base::Result<Checked> check() const;
  bool operator==(const ReadParams&) const = default;
};

// `fs.write`: the whole file, as text or as base64; read by the machine's file tools.
struct WriteParams {
  std::string path;
  std::optional<std::string> content_base64;
  std::optional<std::string> content;
  static base::json::Result<WriteParams> from_value(nlohmann::json value);
  // The bytes to write (decoded from base64 when given that way).
  base::Result<std::string> check() const;
  bool operator==(const WriteParams&) const = default;
};

// `fs.edit`: one exact text replaced by another; read by the machine's file tools.
struct EditParams {
  std::string path;
  std::string old_text;
  std::string new_text;
  static base::json::Result<EditParams> from_value(nlohmann::json value);
  base::Result<void> check() const;
  bool operator==(const EditParams&) const = default;
};

// `fs.stat`; read by the machine's file tools.
struct StatParams {
  std::string path;
  static base::json::Result<StatParams> from_value(nlohmann::json value);
  bool operator==(const StatParams&) const = default;
};

// `exec` and `exec.start`: a program (argv) or a shell command line to run,
// with its folder, limit, environment and input; read by the machine's launcher.
struct ExecParams {
  std::vector<std::string> argv;
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  std::optional<uint64_t> timeout_ms;
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin_text;  // JSON member `stdin`
  std::optional<std::string> app_name;
  static base::json::Result<ExecParams> from_value(nlohmann::json value);

  // The `exec` / `exec.start` params: must be an object ("exec params must be
  // an object"); `execution_id` is taken out (returned through the pointer)
  // before the record is read; a reading error gets the context "exec params".
  static base::Result<ExecParams> from_request(nlohmann::json params,
                                               std::optional<std::string>* execution_id);
  static constexpr uint64_t kDefaultTimeoutMs = 600000;
  static constexpr uint64_t kMaxTimeoutMs = 1800000;
  // The program and arguments to run ("/bin/sh" "-c" for a command line) and
  // the clamped time limit.
  struct Checked {
    std::vector<std::string> argv;
    uint64_t timeout_ms = kDefaultTimeoutMs;
  };
  base::Result<Checked> check() const;
  bool operator==(const ExecParams&) const = default;
};

// `exec.read`: the next output of a started execution from the given offsets,
// waiting up to `wait_ms` for some; read by the machine's execution table.
struct Params {
  std::string execution_id;
  uint64_t stdout_offset = 0;
  uint64_t stderr_offset = 0;
  std::optional<uint64_t> limit;
  uint64_t wait_ms = 0;
  static base::json::Result<Params> from_value(nlohmann::json value);
  struct Checked {
    uint64_t limit = 65536;
    uint64_t wait_ms = 0;  // at most 30,000
  };
  base::Result<Checked> check() const;
  bool operator==(const Params&) const = default;
};

// Where a `tools.call` caller wants the tool's screenshots uploaded instead of
// inlined; checked by the machine's image handling.
struct ImageUpload {
  std::string url;
  static base::json::Result<ImageUpload> from_value(nlohmann::json value);
  base::Result<void> check() const;
  bool operator==(const ImageUpload&) const = default;
};

// A URL the machine downloads into the file a `write` tool call names, instead
// of content sent in the call; carried in `tools.call`, run by the machine's
// downloader.
struct FileDownload {
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<uint64_t> max_bytes;
  std::optional<uint64_t> timeout_ms;
  std::optional<bool> overwrite;
  static base::json::Result<FileDownload> from_value(nlohmann::json value);
  // All five members; the three optional ones as null when none.
  nlohmann::json to_value() const;

  static constexpr uint64_t kDefaultMaxBytes = 104857600;
  static constexpr uint64_t kMaxMaxBytes = 419430400;
  static constexpr uint64_t kDefaultTimeoutMs = 60000;
  static constexpr uint64_t kMaxTimeoutMs = 300000;
  struct Checked {
    uint64_t max_bytes = kDefaultMaxBytes;
    uint64_t timeout_ms = kDefaultTimeoutMs;
    bool overwrite = true;
  };
  // URL and headers first, then the limits.
  base::Result<Checked> check() const;
  bool operator==(const FileDownload&) const = default;
};

// The write tool's own arguments when its content comes from a download.
struct WriteDownloadParams {
  std::string path;
  static base::json::Result<WriteDownloadParams> from_value(nlohmann::json value);
  bool operator==(const WriteDownloadParams&) const = default;
};

// `tools.call`: one built-in or agent tool run on a session's behalf, sent by
// a hub or local client; read by the machine's tool dispatch.
struct Call {
  std::string name;
  nlohmann::json arguments;
  bool approvals = false;
  std::string session;
  bool images = false;
  std::optional<std::string> app_name;
  std::optional<std::string> turn;
  std::optional<ImageUpload> image_upload;
  std::optional<FileDownload> file_download;
  static base::json::Result<Call> from_value(nlohmann::json value);
  // `file_download` only with the tool `write`, and not beside a `content`
  // argument.
  base::Result<void> check() const;
  bool operator==(const Call&) const = default;
};

// The reserved `_tavik` member that carries a download to the write tool.
// Before a built-in tool runs: drop any caller-sent `_tavik` from object
// arguments, then add {"file_download": <value>} when the call has one.
void prepare_builtin_arguments(nlohmann::json& arguments, const FileDownload* download);
// In the write tool: removes `_tavik`; when it held a `file_download`, reads
// it ("file_download params") and the rest as `WriteDownloadParams`
// ("write params"). Nothing (and the arguments unchanged but for `_tavik`)
// when there is no download.
// What `take_download_arguments` found: the download and where it goes.
struct DownloadWrite {
  FileDownload download;
  WriteDownloadParams params;
};
base::Result<std::optional<DownloadWrite>> take_download_arguments(nlohmann::json& arguments);

// Hub routes: the bodies an HTTP (long-polling) machine link posts and the hub reads.

// `/machine/pair`: a one-time pairing code exchanged for a machine token.
struct PairBody {
  std::string code;
  std::string machine_id;
  static base::json::Result<PairBody> from_text(std::string_view text);
  bool operator==(const PairBody&) const = default;
};

// `/machine/poll`: acknowledges what the machine has taken and waits for more.
struct PollBody {
  std::optional<uint64_t> ack;
  std::optional<uint64_t> wait_ms;
  static base::json::Result<PollBody> from_text(std::string_view text);
  static constexpr uint64_t kMaxWaitMs = 25000;
  uint64_t effective_wait_ms() const;
  bool operator==(const PollBody&) const = default;
};

// `/machine/send`: the machine's messages for the hub, in order.
struct SendBody {
  std::vector<nlohmann::json> messages;
  static base::json::Result<SendBody> from_text(std::string_view text);
  bool operator==(const SendBody&) const = default;
};

}  // namespace runner::config
