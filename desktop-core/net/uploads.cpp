#include "desktop-core/net/uploads.h"

#include "base/crypto.h"
#include "desktop-core/scope.h"

namespace desktop_core::net::transfer {

namespace asio = boost::asio;

namespace {

constexpr size_t kBatchFiles = 100;
constexpr size_t kBatchBytes = 8000;
constexpr auto kSlotSpacing = std::chrono::milliseconds(550);

std::string body_of(const std::vector<nlohmann::json>& files, size_t first, size_t count,
                    const std::optional<nlohmann::json>& target, const std::optional<std::string>& purpose) {
  std::vector<nlohmann::json> part(files.begin() + static_cast<std::ptrdiff_t>(first),
                                   files.begin() + static_cast<std::ptrdiff_t>(first + count));
  return upload_slots_body(part, target, purpose);
}

struct Sent {
  std::optional<Error> error;
  nlohmann::json answer;
};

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

}  // namespace

std::string upload_slots_body(const std::vector<nlohmann::json>& files, const std::optional<nlohmann::json>& target,
                              const std::optional<std::string>& purpose) {
  std::string out = "{\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) out.push_back(',');
    out += files[i].dump();
  }
  out += "]";
  if (target) out += ",\"target\":" + target->dump();
  if (purpose) out += ",\"purpose\":" + nlohmann::json(*purpose).dump();
  out += "}";
  return out;
}

std::vector<std::pair<size_t, size_t>> batch_files(const std::vector<nlohmann::json>& files,
                                                   const std::optional<nlohmann::json>& target,
                                                   const std::optional<std::string>& purpose) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t i = 0;
  while (i < files.size()) {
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
  auto permit = co_await ctx->gate.lock();
  const std::string trace = base::crypto::uuid_v4();
  Sent got;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (ctx->last_start) co_await env.clock->sleep_until(*ctx->last_start + kSlotSpacing);
    ctx->last_start = env.clock->now();
    got = co_await post_slots(env, scope, workspace_id, body, trace);
    if (!got.error || got.error->category != ErrorCategory::kRateLimit) break;
  }
  permit.release();
  if (got.error) co_return *got.error;
  std::vector<nlohmann::json> slots;
  if (got.answer.is_object())
    if (auto u = got.answer.find("uploads"); u != got.answer.end() && u->is_array())
      for (auto& s : *u) slots.push_back(s);
  co_return slots;
}

asio::awaitable<Result<std::vector<storage::SlotResult>>> upload_attachments(
    std::shared_ptr<UploadContext> ctx, request::Env env, std::shared_ptr<scope::AccountScope> scope,
    std::optional<std::string> workspace_id, std::vector<FileToUpload> files, std::optional<nlohmann::json> target,
    std::optional<std::string> purpose) {
  std::vector<nlohmann::json> descriptors;
  for (auto& f : files) descriptors.push_back(f.descriptor);
  std::vector<storage::SlotResult> slots;
  for (auto& batch : batch_files(descriptors, target, purpose)) {
    std::string body = body_of(descriptors, batch.first, batch.second, target, purpose);
    auto got = co_await request_upload_slots(ctx, env, scope, workspace_id, std::move(body));
    if (!got) co_return std::move(got).error();
    for (size_t k = 0; k < batch.second; ++k) {
      if (k < got->size()) slots.emplace_back((*got)[k]);
      else slots.emplace_back(storage::upload_slot_missing());
    }
  }
  auto shared_files = std::make_shared<std::vector<FileToUpload>>(std::move(files));
  storage::UploadOne upload = [ctx, shared_files](size_t i, const nlohmann::json& slot) {
    return storage::upload_file(ctx->client, ctx->pool, (*shared_files)[i].attachment, slot, ctx->stall);
  };
  storage::RenewSlot renew = [ctx, env, scope, workspace_id, shared_files, target,
                              purpose](size_t i) -> asio::awaitable<storage::SlotResult> {
    std::vector<nlohmann::json> one = {(*shared_files)[i].descriptor};
    std::string body = upload_slots_body(one, target, purpose);
    auto got = co_await request_upload_slots(ctx, env, scope, workspace_id, std::move(body));
    if (!got) co_return std::move(got).error();
    if (got->empty()) co_return storage::upload_slot_missing();
    co_return got->front();
  };
  auto out = co_await storage::upload_many(std::move(slots), upload, renew);
  co_return out;
}

}  // namespace desktop_core::net::transfer
