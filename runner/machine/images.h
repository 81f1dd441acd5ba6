#pragma once
// What of a tool result's pictures reaches the caller. `shape_images` drops
// their data unless the caller asked for pictures (or a picture is too long to
// pass on); `upload_images` drops a picture that the caller already got under
// the same key and, given an upload URL, sends each new one there with a PUT
// instead of returning it. Upload failures become warnings of the result,
// never an error of the call.
//
// Plain http upload URLs are for local callers only (and only to this
// machine); a hub must name https.
//
// Thread safety: a `ShotTable` may be shared by any number of tasks; its lock
// is held for one lookup or one insert, never across a network wait.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace runner::machine::images {

// Longest `data` text passed on: four thirds of 4 MiB.
inline constexpr std::size_t kMaxDataChars = 5592405;
inline constexpr std::size_t kMaxShotKeys = 4096;

struct ShotKey {
  std::string owner;    // the hub URL, empty for a local caller
  std::string session;  // empty when the call names none
  std::string scope;
  std::string item;
  auto operator<=>(const ShotKey&) const = default;
};

// The digest of the last picture passed on per key; at most 4,096 keys (an
// insert into a full table empties it first).
class ShotTable {
 public:
  std::optional<std::string> get(const ShotKey& key) const;
  void put(const ShotKey& key, std::string digest);
  // Forgets the keys of one owner and session.
  void forget(const std::string& owner, const std::string& session);
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::map<ShotKey, std::string> digests_;
};

// "invalid upload URL" / "expected an HTTPS upload URL".
base::Result<void> upload_url(std::string_view url, bool local_caller);

void shape_images(nlohmann::json& result, bool images);

// `result` must outlive the call.
boost::asio::awaitable<void> upload_images(ShotKey key, std::shared_ptr<ShotTable> table, nlohmann::json& result,
                                           std::optional<std::string> url, bool local_caller);

// One PUT of a picture ("image/jpeg") to a checked URL.
boost::asio::awaitable<base::Result<void>> put_image(std::string url, std::string bytes);

}  // namespace runner::machine::images
