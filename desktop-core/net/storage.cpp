/*
 * Moves file bytes between the app and storage addresses, and remembers such addresses for a
 * limited time. A download comes back either whole in memory or as an open response to stream,
 * with a 403 reported apart from errors. An upload sends one attachment to the address in its
 * slot. The two batch functions run uploads side by side under a semaphore and share one renewal
 * step, which asks for a fresh slot when storage answers 403. One batch function hands over
 * outcomes as they finish and can drop single uploads, while the other returns them all in slot
 * order.
 */
#include "desktop-core/net/storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/channel.h"
#include "base/async/sync.h"
#include "base/async/timeout.h"
#include "base/files/env.h"
#include "desktop-core/kernel/media_type.h"
#include "desktop-core/net/request.h"
#include "desktop-core/net/transfer.h"

namespace desktop_core::net::storage {

namespace asio = boost::asio;

namespace {

// 20 MiB: a body of exactly this size is still read into memory, one byte more is streamed.
constexpr uint64_t kInMemoryLimit = 20'971'520;
constexpr size_t kChunk = 4096;
constexpr size_t kUploadsInFlight = 4;

bool valid_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

Error network(std::string code, std::string message) {
  return Error::with_category(ErrorCategory::kNetwork, std::move(code), std::move(message), true);
}

// Nineteen digits at most, so the largest input, 9,999,999,999,999,999,999, still fits in 64 bits
// and the loop cannot wrap. A sign, a space or an empty value gives none, which callers treat as
// an unknown length.
std::optional<uint64_t> number(const std::optional<std::string>& v) {
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// An open file streamed in pieces of at most 4 KiB; closed with the reader.
struct FileSource {
  base::files::UniqueFd fd;
};

}  // namespace

// An entry is stale from the moment its age reaches kMaxAge. It is only skipped here, not erased,
// so size() may count entries this lookup no longer returns.
std::optional<std::string> MediaUrls::lookup(const std::string& key, std::chrono::steady_clock::time_point now) const {
  std::lock_guard lk(m_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now - it->second.stored_at >= kMaxAge) return std::nullopt;
  return it->second.url;
}

void MediaUrls::insert(const std::string& key, std::string url, std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(m_);
  // Sweeping on each insert keeps the map from growing with addresses nobody asks for again. An
  // existing key gets the new address and a new age.
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.stored_at >= kMaxAge; });
  entries_[key] = Entry{std::move(url), now};
}

void MediaUrls::forget(const std::string& key) {
  std::lock_guard lk(m_);
  entries_.erase(key);
}

size_t MediaUrls::size() const {
  std::lock_guard lk(m_);
  return entries_.size();
}

Error upload_slot_missing() {
  return Error::with_category(ErrorCategory::kInternal, "upload_slot_missing", "the server gave no upload address", false);
}

// A 403 is a successful result with `forbidden` set and the answer left at its defaults, so
// callers must test that flag before using the answer. Other statuses outside 2xx, redirects
// included, become errors.
asio::awaitable<Result<StorageOutcome>> fetch_from_storage(std::shared_ptr<http::Client> client, std::string url,
                                                           std::optional<std::string> range, Stall stall) {
  if (range && !request::valid_range_value(*range))
    co_return network("storage_fetch_failed", "the range is not a byte range");
  http::Request r;
  r.url = std::move(url);
  if (range) r.headers.emplace_back("Range", *range);
  r.low_speed = std::make_pair(stall.bytes_per_second, stall.period);
  auto sent = co_await client->send(std::move(r));
  if (!sent) co_return network("storage_fetch_failed", sent.failure().message);
  http::Response resp = std::move(sent).value();
  StorageOutcome out;
  if (resp.status() == 403) {
    out.forbidden = true;
    co_return out;
  }
  if (resp.status() < 200 || resp.status() > 299)
    co_return network("storage_http_error", fmt::format("storage returned HTTP {}", resp.status()));
  auto& a = out.answer;
  a.status = resp.status();
  auto ct = resp.header("content-type");
  // Header text from storage is passed on only when printable; a bad type falls back to the
  // generic one, and a bad Content-Range is left out.
  a.content_type = ct && valid_text(*ct) ? *ct : "application/octet-stream";
  if (auto cr = resp.header("content-range"); cr && valid_text(*cr)) a.content_range = *cr;
  a.content_length = number(resp.header("content-length"));
  // Buffers only a complete answer whose declared length fits. A range request, a 206 or a missing
  // length goes to the stream branch, so memory use never depends on an undeclared size.
  if (!range && a.status == 200 && a.content_length && *a.content_length <= kInMemoryLimit) {
    auto body = co_await resp.read_all(kInMemoryLimit);
    if (!body) co_return network("storage_body_failed", body.failure().message);
    a.body = std::move(body).value();
  } else {
    // The response moves out here, so every header has to be read before this point.
    a.stream.emplace(std::move(resp));
  }
  co_return out;
}

// `file` and `slot` are references read while the coroutine runs, so the caller keeps both alive
// until the await ends.
asio::awaitable<Result<void>> upload_file(std::shared_ptr<http::Client> client,
                                          std::shared_ptr<base::async::BlockingPool> pool, const Attachment& file,
                                          const nlohmann::json& slot, Stall stall) {
  auto target = slot.is_object() ? slot.find("upload_url") : slot.end();
  // Past this check the address is known to be a string, so the get below cannot throw on its
  // type.
  if (!slot.is_object() || target == slot.end() || !target->is_string()) co_return upload_slot_missing();
  // Checked before any header is built: a type may come from another person's message.
  std::string type = file.content_type.empty() ? "application/octet-stream" : file.content_type;
  if (!valid_media_type(type))
    co_return Error::validation("invalid_mime_type", "the file's media type is not one a header can carry");
  http::Request r;
  r.method = "PUT";
  r.url = target->get<std::string>();
  r.low_speed = std::make_pair(stall.bytes_per_second, stall.period);
  uint64_t length = 0;
  if (file.path) {
    auto path = *file.path;
    // Opening and fstat may block, so they run on the pool. The size is taken from the open
    // descriptor, not the path, and so belongs to the very file that will be read. The descriptor
    // leaves the lambda as a bare number, and `source` takes over closing it.
    auto open = [path]() -> base::Result<std::pair<int, uint64_t>> {
      auto fd = transfer::open_upload_source(path);
      if (!fd) return fd.error();
      struct stat st {};
      if (base::files::current_env().fstat(fd->get(), &st) != 0) return base::Error::from_errno(errno);
      return std::make_pair(fd->release(), static_cast<uint64_t>(st.st_size));
    };
    auto opened = co_await pool->run(open);
    if (!opened)
      co_return from_base(opened.error(), ErrorCategory::kValidation, "file_unreadable");
    auto source = std::make_shared<FileSource>();
    source->fd = base::files::UniqueFd(opened->first);
    length = opened->second;
    // The reader shares ownership of `source`, which keeps the descriptor open for as long as any
    // copy of the reader exists. Zero means end of file, none a failed read.
    r.body_reader = [source](char* buf, size_t cap) -> std::optional<size_t> {
      ssize_t n = base::files::read_some(source->fd.get(), buf, std::min(cap, kChunk));
      if (n < 0) return std::nullopt;
      return static_cast<size_t>(n);
    };
  } else {
    auto bytes = std::make_shared<std::string>(file.bytes);
    // The offset is shared so that copies of the reader go on from the same place. With 10,000
    // bytes and a cap of 4096, the calls give 4096, 4096, 1808 and then 0.
    auto off = std::make_shared<size_t>(0);
    length = bytes->size();
    r.body_reader = [bytes, off](char* buf, size_t cap) -> std::optional<size_t> {
      size_t n = std::min(cap, bytes->size() - *off);
      std::copy_n(bytes->data() + *off, n, buf);
      *off += n;
      return n;
    };
  }
  r.body_length = length;
  r.headers = {{"Content-Type", type}, {"Accept", ""}};
  auto sent = co_await client->send(std::move(r));
  if (!sent) co_return network("desktop_offline", sent.failure().message);
  // The status is settled before the body is drained, and the result of draining is ignored, so a
  // broken answer body does not turn a stored file into a failure.
  uint16_t status = sent.value().status();
  (void)co_await sent.value().read_all(1 << 20);
  if (status >= 200 && status <= 299) co_return ok();
  // upload_with_renewal compares against this exact code; changing it on one side only would end
  // renewal.
  if (status == 403)
    co_return Error::with_category(ErrorCategory::kPermission, "storage_forbidden", "storage refused the upload (403)", false);
  co_return network("upload_failed", fmt::format("storage returned HTTP {}", status));
}

namespace {

// Returns the slot that really took the file, which is the fresh one after a renewal. A slot that
// is already an error passes through without an upload, and a second 403 is final, so each file is
// tried at most twice.
asio::awaitable<SlotResult> upload_with_renewal(size_t index, SlotResult slot, UploadOne upload, RenewSlot renew) {
  if (!slot) co_return slot;
  auto first = co_await upload(index, *slot);
  if (first) co_return slot;
  if (first.error().code != "storage_forbidden") co_return std::move(first).error();
  auto fresh = co_await renew(index);
  if (!fresh) co_return fresh;
  auto second = co_await upload(index, *fresh);
  if (!second) co_return std::move(second).error();
  co_return fresh;
}

template <typename T>
asio::awaitable<std::optional<T>> race_cancel(base::async::CancellationToken token, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  // When both sides throw, Asio wraps the exceptions in one; the first is unwrapped so that
  // callers see the original type.
  std::exception_ptr first;
  try {
    auto r = co_await (std::move(op) || token.cancelled());
    if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
    co_return std::nullopt;
  } catch (const asio::multiple_exceptions& e) {
    first = e.first_exception();
  }
  std::rethrow_exception(first);
}

// `op`'s result, or none when the token fires first (on a strand of its own, as
// the bounded waits do).
template <typename T>
asio::awaitable<std::optional<T>> unless_cancelled(base::async::CancellationToken token, asio::awaitable<T> op) {
  // An awaitable does not start until awaited, so returning here means nothing of `op` has run.
  // This covers uploads cancelled while they queued for a permit.
  if (token.is_cancelled()) co_return std::nullopt;
  // The two sides of the race are separate coroutines that could otherwise resume on different
  // threads at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = race_cancel<T>(std::move(token), std::move(op));
  auto out = co_await base::async::run_on(std::move(strand), std::move(race));
  co_return out;
}

}  // namespace

// `on_outcome` runs in this coroutine, one call at a time and in order of finishing, but not
// before the last upload has been started. A cancelled upload gets no call. `upload` and `renew`
// may be running for up to four slots at once and must cope with that.
asio::awaitable<void> upload_each(std::vector<SlotResult> slots, std::vector<base::async::CancellationToken> cancels,
                                  UploadOne upload, RenewSlot renew, OnOutcome on_outcome) {
  auto ex = co_await asio::this_coro::executor;
  auto gate = std::make_shared<base::async::Semaphore>(kUploadsInFlight);
  using Done = std::pair<size_t, std::optional<SlotResult>>;
  auto pair = base::async::channel<Done>();
  auto tx = pair.first;
  auto rx = std::move(pair.second);
  const size_t n = slots.size();
  for (size_t i = 0; i < n; ++i) {
    // Waiting before the spawn holds the fifth upload back until one of the first four gives up
    // its permit.
    auto permit = co_await gate->acquire(1);
    base::async::CancellationToken token = i < cancels.size() ? cancels[i] : base::async::CancellationToken();
    // State goes in as parameters, not captures: parameters live in the coroutine's frame, while
    // the closure is destroyed at the end of this loop pass.
    auto one = [](size_t i, SlotResult slot, base::async::CancellationToken token, UploadOne upload, RenewSlot renew,
                  base::async::Permit permit, base::async::Sender<Done> tx) -> asio::awaitable<void> {
      auto step = upload_with_renewal(i, std::move(slot), std::move(upload), std::move(renew));
      // The token covers the whole step, so it can also stop a renewal or the second attempt.
      std::optional<SlotResult> r = co_await unless_cancelled<SlotResult>(std::move(token), std::move(step));
      permit.release();
      tx.send(Done{i, std::move(r)});
    };
    asio::co_spawn(ex, one(i, std::move(slots[i]), std::move(token), upload, renew, std::move(permit), tx),
                   asio::detached);
  }
  tx.reset();
  for (size_t done = 0; done < n; ++done) {
    auto got = co_await rx.recv();
    if (!got) break;
    if (got->second) on_outcome(got->first, std::move(*got->second));
  }
}

asio::awaitable<std::vector<SlotResult>> upload_many(std::vector<SlotResult> slots, UploadOne upload, RenewSlot renew) {
  auto ex = co_await asio::this_coro::executor;
  auto gate = std::make_shared<base::async::Semaphore>(kUploadsInFlight);
  // Sized once and never resized, so running tasks can each write their own element without moving
  // the others.
  auto results = std::make_shared<std::vector<std::optional<SlotResult>>>(slots.size());
  auto pair = base::async::channel<size_t>();
  auto tx = pair.first;
  auto rx = std::move(pair.second);
  for (size_t i = 0; i < slots.size(); ++i) {
    auto permit = co_await gate->acquire(1);
    auto one = [](size_t i, SlotResult slot, UploadOne upload, RenewSlot renew, base::async::Permit permit,
                  std::shared_ptr<std::vector<std::optional<SlotResult>>> results,
                  base::async::Sender<size_t> tx) -> asio::awaitable<void> {
      auto r = co_await upload_with_renewal(i, std::move(slot), std::move(upload), std::move(renew));
      (*results)[i].emplace(std::move(r));
      permit.release();
      // Sent only after the result is stored, because the collecting loop counts these signals
      // before it reads `results`; the index itself goes unused.
      tx.send(i);
    };
    asio::co_spawn(ex, one(i, std::move(slots[i]), upload, renew, std::move(permit), results, tx), asio::detached);
  }
  tx.reset();
  for (size_t done = 0; done < results->size(); ++done) {
    auto got = co_await rx.recv();
    if (!got) break;
  }
  std::vector<SlotResult> out;
  // Walks by index, so the output has one entry per input slot in the same order, whichever upload
  // finished first.
  for (auto& r : *results) out.push_back(r ? std::move(*r) : SlotResult(upload_slot_missing()));
  co_return out;
}

}  // namespace desktop_core::net::storage
