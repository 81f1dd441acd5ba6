#pragma once
// Attachment uploads: slots asked of the API in batches (at most 100 files and
// 8,000 bytes of body, one request at a time and 550 ms apart, rate limits
// retried twice), then each file PUT to its slot by the upload runner.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/sync.h"
#include "desktop-core/net/request.h"
#include "desktop-core/net/storage.h"

namespace desktop_core::net::transfer {

// One per core: the upload client and the gate over slot requests.
struct UploadContext {
  std::shared_ptr<http::Client> client;  // https only, no redirects, no total limit
  std::shared_ptr<base::async::BlockingPool> pool;
  base::async::Mutex gate;
  std::optional<base::Clock::TimePoint> last_start;  // guarded by `gate`
  storage::Stall stall;
};

// The slot request body in its compact form: files, then target and purpose when given.
std::string upload_slots_body(const std::vector<nlohmann::json>& files, const std::optional<nlohmann::json>& target,
                              const std::optional<std::string>& purpose);
// Consecutive batches as (first index, count).
std::vector<std::pair<size_t, size_t>> batch_files(const std::vector<nlohmann::json>& files,
                                                   const std::optional<nlohmann::json>& target,
                                                   const std::optional<std::string>& purpose);

boost::asio::awaitable<Result<std::vector<nlohmann::json>>> request_upload_slots(
    std::shared_ptr<UploadContext> ctx, request::Env env, std::shared_ptr<scope::AccountScope> scope,
    std::optional<std::string> workspace_id, std::string body);

struct FileToUpload {
  nlohmann::json descriptor;
  storage::Attachment attachment;
};

// The whole procedure; a failed slot request ends it with its error, else
// each file's outcome in order (the slot used, or its error).
boost::asio::awaitable<Result<std::vector<storage::SlotResult>>> upload_attachments(
    std::shared_ptr<UploadContext> ctx, request::Env env, std::shared_ptr<scope::AccountScope> scope,
    std::optional<std::string> workspace_id, std::vector<FileToUpload> files, std::optional<nlohmann::json> target,
    std::optional<std::string> purpose);

}  // namespace desktop_core::net::transfer
