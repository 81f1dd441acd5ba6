#pragma once
// The storage side of files: the PUT of an attachment to its upload slot, the
// GET of a file the API redirected to, the remembered redirect targets, and the
// runner that uploads a message's files four at a time.
//
// Storage and redirect targets are https only (the clients are built with
// `https_only`; tests allow loopback http). A transfer that moves less than
// one byte a second for a whole minute is ended, so a stalled storage cannot
// hold a send for ever.
//
// Thread safety: everything may be used from any thread; `MediaUrls` holds its
// mutex only for one lookup, insert or removal.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/blocking.h"
#include "base/async/cancel.h"
#include "desktop-core/kernel/error.h"
#include "desktop-core/net/http_client.h"

namespace desktop_core::net::storage {

// Storage transfers slower than this for the whole period are ended.
struct Stall {
  long bytes_per_second = 1;
  std::chrono::seconds period{60};
};

// Remembered storage URLs by "{account key}:{api path}". An entry serves while
// it is less than 840 s old; inserting drops every entry that old, so the map
// holds only what can still be used.
class MediaUrls {
 public:
  static constexpr std::chrono::seconds kMaxAge{840};
  std::optional<std::string> lookup(const std::string& key, std::chrono::steady_clock::time_point now) const;
  void insert(const std::string& key, std::string url, std::chrono::steady_clock::time_point now);
  void forget(const std::string& key);
  size_t size() const;

 private:
  struct Entry {
    std::string url;
    std::chrono::steady_clock::time_point stored_at;
  };
  mutable std::mutex m_;
  std::map<std::string, Entry> entries_;
};

struct StorageAnswer {
  uint16_t status = 0;
  std::string content_type;
  std::optional<std::string> content_range;
  std::optional<uint64_t> content_length;
  std::optional<std::string> body;       // read whole
  std::optional<http::Response> stream;  // or left to stream
};

struct StorageOutcome {
  bool forbidden = false;  // storage answered 403
  StorageAnswer answer;
};

// GET of a storage URL; a range value outside the `bytes=` grammar fails here
// with "storage_fetch_failed" before anything is sent.
boost::asio::awaitable<Result<StorageOutcome>> fetch_from_storage(std::shared_ptr<http::Client> client,
                                                                  std::string url, std::optional<std::string> range,
                                                                  Stall stall = {});

struct Attachment {
  std::string content_type;
  std::optional<std::filesystem::path> path;  // streamed from disk
  std::string bytes;                          // or these
};

// PUT of one file to its slot's `upload_url` with only Content-Type and
// Content-Length. Errors: upload_slot_missing, file_unreadable, desktop_offline,
// storage_forbidden, upload_failed.
boost::asio::awaitable<Result<void>> upload_file(std::shared_ptr<http::Client> client,
                                                 std::shared_ptr<base::async::BlockingPool> pool,
                                                 const Attachment& file, const nlohmann::json& slot, Stall stall = {});

Error upload_slot_missing();

// One file's slot, or upload_slot_missing.
using SlotResult = Result<nlohmann::json>;
// Asks for a fresh slot for file `index` alone.
using RenewSlot = std::function<boost::asio::awaitable<SlotResult>(size_t index)>;
using UploadOne = std::function<boost::asio::awaitable<Result<void>>(size_t index, const nlohmann::json& slot)>;

// Uploads every file at most four at a time; a `storage_forbidden` file gets one
// fresh slot and one more try. The outcomes in file order: the slot used, or the error.
boost::asio::awaitable<std::vector<SlotResult>> upload_many(std::vector<SlotResult> slots, UploadOne upload,
                                                            RenewSlot renew);

// Called once per finished file, one call at a time, in the order the files finish.
using OnOutcome = std::function<void(size_t index, SlotResult outcome)>;
// The same with a token per file: a file whose token fires before its upload
// ends is dropped, without an outcome. Ends when every file has ended.
boost::asio::awaitable<void> upload_each(std::vector<SlotResult> slots, std::vector<base::async::CancellationToken> cancels,
                                         UploadOne upload, RenewSlot renew, OnOutcome on_outcome);

}  // namespace desktop_core::net::storage
