#pragma once
// The media gateway's fetch: an app media URL answered from the account's disk
// cache, from a remembered storage URL, or through the API and the storage URL
// it redirects to; cacheable answers are written back.
//
// A Range value is checked once, here: an invalid one is left out of the API
// request and fails a storage request before anything is sent.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/blocking.h"
#include "desktop-core/kernel/error.h"
#include "desktop-core/net/media_cache.h"
#include "desktop-core/net/request.h"
#include "desktop-core/net/storage.h"

namespace desktop_core::net::media_gateway {

// One per core: the media client (https only, up to 3 redirects), the
// remembered storage URLs and the cache totals.
struct RequestContext {
  std::shared_ptr<http::Client> media_client;
  storage::MediaUrls media_urls;
  media_cache::CacheTotals cache_totals;
  std::shared_ptr<base::async::BlockingPool> pool;
  storage::Stall stall;
};

struct MediaResponse {
  uint16_t status = 0;
  std::string content_type;
  std::string accept_ranges = "bytes";
  bool from_disk_cache = false;
  std::optional<std::string> content_range;
  std::optional<uint64_t> content_length;
  std::optional<std::string> body;
  std::optional<http::Response> stream;
};

bool is_trusted_initiator(const std::optional<std::string>& origin);

boost::asio::awaitable<Result<MediaResponse>> fetch(request::Env env, std::shared_ptr<scope::AccountScope> scope,
                                                    std::shared_ptr<RequestContext> ctx, std::string url,
                                                    std::optional<std::string> range,
                                                    std::optional<std::string> initiator,
                                                    std::optional<std::string> workspace_id);

}  // namespace desktop_core::net::media_gateway
