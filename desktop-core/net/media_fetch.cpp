/*
 * Answers a media URL from the disk cache, then from a storage URL remembered for the same account
 * and path, and last from the API, whose redirect is followed to storage here. File work runs on
 * the context's pool while the coroutine waits. Complete 200 bodies from either network route are
 * written back to disk before the response is returned, so a later request can stop at the first
 * step.
 */
#include "desktop-core/net/media_fetch.h"

#include <boost/url/parse.hpp>

#include "base/utf8.h"
#include "desktop-core/net/media_path.h"
#include "desktop-core/kernel/scope.h"

namespace desktop_core::net::media_gateway {

namespace asio = boost::asio;

namespace {

// Accepts tab and printable ASCII only, so control characters, line breaks and bytes from 0x80 up
// are refused. It guards header values before they are parsed or passed on; an empty value passes.
bool valid_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

MediaResponse from_storage(storage::StorageAnswer a) {
  MediaResponse m;
  m.status = a.status;
  m.content_type = std::move(a.content_type);
  m.content_range = std::move(a.content_range);
  m.content_length = a.content_length;
  m.body = std::move(a.body);
  m.stream = std::move(a.stream);
  return m;
}

// The length is that of the bytes returned, not of the file: the first 100 bytes of a 1000-byte
// file give status 206, "bytes 0-99/1000" and length 100.
MediaResponse from_disk(media_cache::CachedFile hit) {
  MediaResponse m;
  m.from_disk_cache = true;
  m.content_type = media_cache::cached_content_type(hit.extension);
  if (hit.range) {
    m.status = 206;
    m.content_range = fmt::format("bytes {}-{}/{}", hit.range->first, hit.range->last, hit.file_size);
  } else {
    m.status = 200;
  }
  m.content_length = hit.data.size();
  m.body = std::move(hit.data);
  return m;
}

Error internal(std::string code, std::string message) {
  return Error::with_category(ErrorCategory::kInternal, std::move(code), std::move(message), false);
}

// Writes a cacheable answer back (whole body, no range asked, 200, not too large).
asio::awaitable<void> write_back(std::shared_ptr<RequestContext> ctx, std::filesystem::path dir, MediaTarget target,
                                 bool range_asked, const MediaResponse& m, int64_t now_ms) {
  // A partial body must not be stored, since the key carries no range and later reads would take
  // the piece for the whole file. A streamed answer has no `body` and is skipped too.
  if (range_asked || m.status != 200 || !m.body || m.body->size() > media_cache::kCacheableLimit) co_return;
  auto file = media_cache::cache_file_path(dir, target.cache_key, target.extension, m.content_type);
  // The caller still returns `m` with its body, so the pool job gets a copy of its own.
  std::string copy = *m.body;
  auto job = [ctx, dir, file, copy = std::move(copy), now_ms] {
    media_cache::store_in_disk_cache(ctx->cache_totals, dir, file, copy, now_ms);
  };
  co_await ctx->pool->run(job);
}

}  // namespace

bool is_trusted_initiator(const std::optional<std::string>& origin) {
  if (!origin) return true;
  std::string t(base::utf8::trim(*origin));
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t.rfind("app://corvane", 0) != 0) return false;
  // The 13-character prefix must end the text or be followed by '/', so a longer host name that
  // merely starts the same way, or one with a port, does not match.
  return t.size() == 13 || t[13] == '/';
}

asio::awaitable<Result<MediaResponse>> fetch(request::Env env, std::shared_ptr<scope::AccountScope> scope,
                                             std::shared_ptr<RequestContext> ctx, std::string url,
                                             std::optional<std::string> range, std::optional<std::string> initiator,
                                             std::optional<std::string> workspace_id) {
  if (!is_trusted_initiator(initiator))
    co_return Error::with_category(ErrorCategory::kPermission, "untrusted_media_initiator",
                                   "embedded sandbox origins are forbidden from reading app://corvane/_media/*", false);
  auto resolved = resolve_media_path(url, scope->kernel()->deps.clock->wall_ms() / 1000);
  if (!resolved) co_return std::move(resolved).error();
  MediaTarget target = *resolved;
  // Decides only whether the API request carries the Range header. The disk lookup and storage
  // receive the range as given, and any range at all, valid or not, prevents the write-back.
  const bool range_ok = range && request::valid_range_value(*range);
  auto dir = scope->media_cache_dir();
  auto lookup = [dir, key = target.cache_key, ext = target.extension, range] {
    return media_cache::find_cached_file(dir, key, ext, range);
  };
  std::optional<media_cache::CachedFile> hit;
  // A lookup that throws is treated as a miss, so a disk problem costs a network request instead
  // of failing the fetch.
  try {
    hit = co_await ctx->pool->run(lookup);
  } catch (const std::exception&) {
  }
  if (hit) co_return from_disk(std::move(*hit));

  // The account is part of the key, so a storage URL obtained for one account is not reused for
  // another.
  const std::string key = scope->account_key + ":" + target.api_path;
  auto& clock = *scope->kernel()->deps.clock;
  if (auto remembered = ctx->media_urls.lookup(key, clock.now())) {
    auto got = co_await storage::fetch_from_storage(ctx->media_client, *remembered, range, ctx->stall);
    // A failure other than a refusal ends the fetch here; only `forbidden` drops the remembered
    // URL and goes on to ask the API for a new one.
    if (!got) co_return std::move(got).error();
    if (!got->forbidden) {
      MediaResponse m = from_storage(std::move(got->answer));
      co_await write_back(ctx, dir, target, range.has_value(), m, clock.wall_ms());
      co_return m;
    }
    ctx->media_urls.forget(key);
  }

  ApiRequest api = ApiRequest::get(target.api_path);
  if (workspace_id) api.workspace_id = workspace_id;
  else api.workspace_id = scope->active_workspace();
  if (range_ok) api.headers["Range"] = *range;
  auto sent = co_await request::send(env, scope, api);
  if (!sent) co_return std::move(sent).error();
  http::Response resp = std::move(sent).value();
  MediaResponse m;
  if (resp.status() >= 300 && resp.status() <= 399) {
    auto loc = resp.header("location");
    if (!loc || !valid_text(*loc)) co_return internal("missing_redirect_location", "302 missing Location header");
    auto parsed = boost::urls::parse_absolute_uri(*loc);
    if (!parsed) co_return internal("bad_redirect_location", parsed.error().message());
    // Remembered before the storage fetch, so later requests for this path can go to storage
    // without asking the API.
    ctx->media_urls.insert(key, *loc, clock.now());
    auto got = co_await storage::fetch_from_storage(ctx->media_client, *loc, range, ctx->stall);
    if (!got) co_return std::move(got).error();
    // A refusal of a URL just issued is final; asking the API again here could loop.
    if (got->forbidden)
      co_return Error::with_category(ErrorCategory::kPermission, "storage_forbidden",
                                     "fresh presigned storage URL returned 403", false);
    m = from_storage(std::move(got->answer));
  } else {
    auto ct = resp.header("content-type");
    m.content_type = ct && valid_text(*ct) ? *ct : "application/octet-stream";
    if (auto cr = resp.header("content-range"); cr && valid_text(*cr)) m.content_range = *cr;
    // The limit is 64 MiB (67108864 bytes), above the 20971520 that may be cached, so a body
    // between the two is returned but not stored.
    auto body = co_await resp.read_all(64 << 20);
    if (!body)
      co_return Error::with_category(ErrorCategory::kNetwork, "media_read_failed", body.failure().message, true);
    // The API's status is passed on as it came, and write_back then keeps only a 200.
    m.status = resp.status();
    m.content_length = body.value().size();
    m.body = std::move(body).value();
  }
  co_await write_back(ctx, dir, target, range.has_value(), m, clock.wall_ms());
  co_return m;
}

}  // namespace desktop_core::net::media_gateway
