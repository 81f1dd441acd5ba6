/*
 * Turns a list of files into upload slots and then into uploads. Descriptors are cut into batches,
 * each batch is posted behind the context's gate, and the answers are laid out so that slot i
 * belongs to file i. The storage runner then gets the slots with two callbacks, one that uploads
 * file i and one that asks for a new slot for it. That index is the only link between descriptors,
 * slots and files, so the lists must keep the same order and length. One entry point returns all
 * outcomes together, the other reports each through a callback and takes cancellation tokens.
 */
#include "desktop-core/net/uploads.h"

#include "base/crypto.h"
#include "desktop-core/kernel/scope.h"

namespace desktop_core::net::transfer {

namespace asio = boost::asio;

namespace {

constexpr size_t kBatchFiles = 100;
// Counts the whole body, target and purpose included. A single file that exceeds it still goes
// out, alone.
constexpr size_t kBatchBytes = 8000;
// Measured from the start of one request to the start of the next, not from its answer.
constexpr auto kSlotSpacing = std::chrono::milliseconds(550);

// The body for `count` files from `first`, which must lie within the list. Batches are measured
// and sent through this same function, so the size checked is the size posted.
std::string body_of(const std::vector<nlohmann::json>& files, size_t first, size_t count,
                    const std::optional<nlohmann::json>& target, const std::optional<std::string>& purpose) {
  std::vector<nlohmann::json> part(files.begin() + static_cast<std::ptrdiff_t>(first),
                                   files.begin() + static_cast<std::ptrdiff_t>(first + count));
  return upload_slots_body(part, target, purpose);
}

// The answer means something only while `error` is empty.
struct Sent {
  std::optional<Error> error;
  nlohmann::json answer;
};

// One attempt at the slot request. A failed send and an unreadable answer both end in `error`, so
// the caller has one place to look.
asio::awaitable<Sent> post_slots(request::Env env, std::shared_ptr<scope::AccountScope> scope,
                                 std::optional<std::string> workspace_id, std::string body, std::string trace) {
  Sent out;
  ApiRequest r = ApiRequest::post("/api/app/uploads");
  r.body = std::move(body);
  r.workspace_id = std::move(workspace_id);
  r.headers["x-request-id"] = std::move(trace);
  auto sent = co_await request::send(env, scope, r);
  if (!sent) {
    out.error = sent.error();
    co_return out;
  }
  auto v = co_await request::read_json(sent.value(), "");
  if (!v) out.error = v.error();
  else out.answer = std::move(*v);
  co_return out;
}

// Owns the attachment while its upload runs.
asio::awaitable<Result<void>> upload_one(std::shared_ptr<UploadContext> ctx, storage::Attachment a,
                                         nlohmann::json slot) {
  // Awaited here rather than handed on, so that `a` and `slot` stay in this coroutine's frame
  // until the transfer ends.
  auto r = co_await storage::upload_file(ctx->client, ctx->pool, a, slot, ctx->stall);
  co_return r;
}

}  // namespace

std::string upload_slots_body(const std::vector<nlohmann::json>& files, const std::optional<nlohmann::json>& target,
                              const std::optional<std::string>& purpose) {
  // A name that is not UTF-8 goes out with replacement characters rather than
  // ending the upload with an exception.
  auto text = [](const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  std::string out = "{\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) out.push_back(',');
    out += text(files[i]);
  }
  out += "]";
  if (target) out += ",\"target\":" + text(*target);
  // Wrapped in a JSON value so that the dump adds the quotes and escapes.
  if (purpose) out += ",\"purpose\":" + text(nlohmann::json(*purpose));
  out += "}";
  return out;
}

std::vector<std::pair<size_t, size_t>> batch_files(const std::vector<nlohmann::json>& files,
                                                   const std::optional<nlohmann::json>& target,
                                                   const std::optional<std::string>& purpose) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t i = 0;
  while (i < files.size()) {
    // Starting at one guarantees progress even when a file alone is over the byte limit. Five
    // descriptors of 3000 bytes, with no target or purpose, give 6013 bytes for two and 9014 for
    // three, so the batches are (0,2), (2,2) and (4,1). An empty list gives no batch.
    size_t n = 1;
    while (i + n < files.size() && n < kBatchFiles && body_of(files, i, n + 1, target, purpose).size() <= kBatchBytes) ++n;
    out.emplace_back(i, n);
    i += n;
  }
  return out;
}

asio::awaitable<Result<std::vector<nlohmann::json>>> request_upload_slots(std::shared_ptr<UploadContext> ctx,
                                                                          request::Env env,
                                                                          std::shared_ptr<scope::AccountScope> scope,
                                                                          std::optional<std::string> workspace_id,
                                                                          std::string body) {
  // Held through the pauses and every attempt: `last_start` has one user at a time, and no other
  // slot request slips in between a rate-limited one and its retry.
  auto permit = co_await ctx->gate.lock();
  // Made once, so all attempts carry the same request id.
  const std::string trace = base::crypto::uuid_v4();
  Sent got;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The first request of a context has no earlier start and goes at once. After a start at 1000
    // ms the next may leave at 1550 ms; if the answer itself took 700 ms, nothing is left to wait.
    if (ctx->last_start) co_await env.clock->sleep_until(*ctx->last_start + kSlotSpacing);
    // Noted before the post, so a failed attempt counts towards the spacing too.
    ctx->last_start = env.clock->now();
    got = co_await post_slots(env, scope, workspace_id, body, trace);
    // Only a rate limit goes round again; after the third attempt its error is what the caller
    // gets.
    if (!got.error || got.error->category != ErrorCategory::kRateLimit) break;
  }
  permit.release();
  if (got.error) co_return *got.error;
  std::vector<nlohmann::json> slots;
  // An answer without an "uploads" array yields an empty list, not an error. The callers turn that
  // into upload_slot_missing for the files concerned.
  if (got.answer.is_object())
    if (auto u = got.answer.find("uploads"); u != got.answer.end() && u->is_array())
      for (auto& s : *u) slots.push_back(s);
  co_return slots;
}

asio::awaitable<std::vector<storage::SlotResult>> request_slots_for(std::shared_ptr<UploadContext> ctx,
                                                                   request::Env env,
                                                                   std::shared_ptr<scope::AccountScope> scope,
                                                                   std::optional<std::string> workspace_id,
                                                                   std::vector<nlohmann::json> descriptors,
                                                                   std::optional<nlohmann::json> target,
                                                                   std::optional<std::string> purpose) {
  std::vector<storage::SlotResult> slots;
  for (auto& batch : batch_files(descriptors, target, purpose)) {
    std::string body = body_of(descriptors, batch.first, batch.second, target, purpose);
    auto got = co_await request_upload_slots(ctx, env, scope, workspace_id, std::move(body));
    // Adds exactly one entry for each file of the batch, which keeps positions aligned for the
    // batches after it. Three files answered with two slots give slot, slot, missing; surplus
    // slots are ignored.
    for (size_t k = 0; k < batch.second; ++k) {
      if (!got) slots.emplace_back(got.error());
      else if (k < got->size()) slots.emplace_back((*got)[k]);
      else slots.emplace_back(storage::upload_slot_missing());
    }
  }
  co_return slots;
}

namespace {

struct Renewal {
  std::shared_ptr<UploadContext> ctx;
  request::Env env;
  std::shared_ptr<scope::AccountScope> scope;
  std::optional<std::string> workspace_id;
  // Shared, so copies of the callback do not copy the list.
  std::shared_ptr<std::vector<nlohmann::json>> descriptors;
  std::optional<nlohmann::json> target;
  std::optional<std::string> purpose;
};

storage::RenewSlot renew_with(Renewal r) {
  // The coroutine reads `r` through the closure, so the function must outlive its calls; both
  // callers keep it in a local across the runner's co_await.
  return [r](size_t i) -> asio::awaitable<storage::SlotResult> {
    std::vector<nlohmann::json> one = {(*r.descriptors)[i]};
    std::string body = upload_slots_body(one, r.target, r.purpose);
    // Takes the same gate and spacing as the batches, so renewals from several uploads queue up
    // here.
    auto got = co_await request_upload_slots(r.ctx, r.env, r.scope, r.workspace_id, std::move(body));
    if (!got) co_return std::move(got).error();
    if (got->empty()) co_return storage::upload_slot_missing();
    co_return got->front();
  };
}

}  // namespace

asio::awaitable<Result<std::vector<storage::SlotResult>>> upload_attachments(
    std::shared_ptr<UploadContext> ctx, request::Env env, std::shared_ptr<scope::AccountScope> scope,
    std::optional<std::string> workspace_id, std::vector<FileToUpload> files, std::optional<nlohmann::json> target,
    std::optional<std::string> purpose) {
  auto descriptors = std::make_shared<std::vector<nlohmann::json>>();
  for (auto& f : files) descriptors->push_back(f.descriptor);
  auto slots = co_await request_slots_for(ctx, env, scope, workspace_id, *descriptors, target, purpose);
  // Moved only after the descriptors were copied out. The upload callback shares ownership, so
  // each attachment stays in place while it is being sent.
  auto shared_files = std::make_shared<std::vector<FileToUpload>>(std::move(files));
  storage::UploadOne upload = [ctx, shared_files](size_t i, const nlohmann::json& slot) {
    return storage::upload_file(ctx->client, ctx->pool, (*shared_files)[i].attachment, slot, ctx->stall);
  };
  auto renew = renew_with(Renewal{ctx, env, scope, workspace_id, descriptors, target, purpose});
  // Slot failures travel inside the list as outcomes of single files; the outer Result is not used
  // for them.
  auto out = co_await storage::upload_many(std::move(slots), upload, renew);
  co_return out;
}

nlohmann::json upload_descriptor(const UploadItem& item) {
  nlohmann::json d = nlohmann::json::object();
  d["name"] = item.name;
  d["size"] = item.size;
  d["type"] = item.mime_type;
  return d;
}

asio::awaitable<void> upload_items(std::shared_ptr<UploadContext> ctx, request::Env env,
                                   std::shared_ptr<scope::AccountScope> scope, std::optional<std::string> workspace_id,
                                   std::vector<UploadItem> items, std::optional<nlohmann::json> target,
                                   std::optional<std::string> purpose, storage::OnOutcome on_outcome) {
  auto descriptors = std::make_shared<std::vector<nlohmann::json>>();
  std::vector<base::async::CancellationToken> cancels;
  auto files = std::make_shared<std::vector<storage::Attachment>>();
  // Fills the three lists in one pass, so index i means the same item in each.
  for (auto& item : items) {
    descriptors->push_back(upload_descriptor(item));
    cancels.push_back(item.cancel);
    storage::Attachment a;
    a.content_type = item.mime_type;
    a.path = item.path;
    files->push_back(std::move(a));
  }
  // Asks for slots for all items, whatever the state of their tokens: cancellation takes effect in
  // the runner below.
  auto slots = co_await request_slots_for(ctx, env, scope, workspace_id, *descriptors, target, purpose);
  auto shared_items = std::make_shared<std::vector<UploadItem>>(std::move(items));
  storage::UploadOne upload = [ctx, files, shared_items](size_t i, const nlohmann::json& slot) {
    // The bytes are copied into the request only when this file's turn comes.
    storage::Attachment a = (*files)[i];
    // A path wins over bytes when an item has both.
    if (!a.path && (*shared_items)[i].bytes) a.bytes = *(*shared_items)[i].bytes;
    // This callback is no coroutine and returns before the upload has finished, so its local
    // attachment moves into upload_one, whose frame lasts as long as the transfer.
    return upload_one(ctx, std::move(a), slot);
  };
  auto renew = renew_with(Renewal{ctx, env, scope, workspace_id, descriptors, target, purpose});
  co_await storage::upload_each(std::move(slots), std::move(cancels), upload, renew, std::move(on_outcome));
}

}  // namespace desktop_core::net::transfer
