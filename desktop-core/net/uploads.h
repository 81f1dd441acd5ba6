#pragma once
// Attachment uploads: slots asked of the API in batches (at most 100 files and
// 8,000 bytes of body, one request at a time and 550 ms apart, rate limits
// retried twice), then each file PUT to its slot by the upload runner.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/cancel.h"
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

// Each file's slot by position, batch after batch. A failed slot request gives
// each file of its batch that error and the later batches still go out; files
// beyond the answer's list get upload_slot_missing.
boost::asio::awaitable<std::vector<storage::SlotResult>> request_slots_for(
    std::shared_ptr<UploadContext> ctx, request::Env env, std::shared_ptr<scope::AccountScope> scope,
    std::optional<std::string> workspace_id, std::vector<nlohmann::json> descriptors,
    std::optional<nlohmann::json> target, std::optional<std::string> purpose);

// The whole procedure: each file's outcome in order (the slot used, or its
// error). A failed slot request fails only the files of its batch.
boost::asio::awaitable<Result<std::vector<storage::SlotResult>>> upload_attachments(
    std::shared_ptr<UploadContext> ctx, request::Env env, std::shared_ptr<scope::AccountScope> scope,
    std::optional<std::string> workspace_id, std::vector<FileToUpload> files, std::optional<nlohmann::json> target,
    std::optional<std::string> purpose);

// One file of a staged upload, as the staging area hands it out.
struct UploadItem {
  std::string name;
  std::string mime_type;                      // may be empty
  std::optional<std::filesystem::path> path;  // streamed from disk
  std::shared_ptr<const std::string> bytes;   // or these, shared with the staging area
  base::async::CancellationToken cancel;      // fired: the file is abandoned
  uint64_t size = 0;                          // as staged; announced, not rechecked
};
// The descriptor a slot request announces a file with: name, size, type.
nlohmann::json upload_descriptor(const UploadItem& item);

// Slots for every item, then the uploads four at a time; each item's outcome
// goes to `on_outcome` as it finishes (one call at a time). An item whose
// token fires first ends without an outcome.
boost::asio::awaitable<void> upload_items(std::shared_ptr<UploadContext> ctx, request::Env env,
                                          std::shared_ptr<scope::AccountScope> scope,
                                          std::optional<std::string> workspace_id, std::vector<UploadItem> items,
                                          std::optional<nlohmann::json> target, std::optional<std::string> purpose,
                                          storage::OnOutcome on_outcome);

}  // namespace desktop_core::net::transfer
