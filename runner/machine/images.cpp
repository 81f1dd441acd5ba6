#include "runner/machine/images.h"

#include <cstring>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "runner/config/tool_params.h"
#include "runner/machine/http.h"

namespace runner::machine::images {

using nlohmann::json;

std::optional<std::string> ShotTable::get(const ShotKey& key) const {
  std::lock_guard lk(m_);
  auto it = digests_.find(key);
  if (it == digests_.end()) return std::nullopt;
  return it->second;
}

void ShotTable::put(const ShotKey& key, std::string digest) {
  std::lock_guard lk(m_);
  if (digests_.size() >= kMaxShotKeys) digests_.clear();
  digests_[key] = std::move(digest);
}

void ShotTable::forget(const std::string& owner, const std::string& session) {
  std::lock_guard lk(m_);
  std::erase_if(digests_, [&](const auto& kv) { return kv.first.owner == owner && kv.first.session == session; });
}

std::size_t ShotTable::size() const {
  std::lock_guard lk(m_);
  return digests_.size();
}

base::Result<void> upload_url(std::string_view url, bool local_caller) {
  config::ImageUpload probe{std::string(url)};
  if (auto r = probe.check(); !r) return std::move(r).error();
  if (!local_caller && http::is_plain_http(url)) return base::Error("expected an HTTPS upload URL");
  return base::ok();
}

void shape_images(json& result, bool images) {
  if (!result.is_object()) return;
  auto list = result.find("images");
  if (list == result.end() || !list->is_array()) return;
  for (auto& entry : *list) {
    if (!entry.is_object()) continue;
    auto data = entry.find("data");
    bool too_long = data != entry.end() && data->is_string() && data->get_ref<const std::string&>().size() > kMaxDataChars;
    if (!images || too_long) {
      entry.erase("data");
      entry["omitted"] = true;
    }
  }
  if (!images) result["images_note"] = "pass images: true to tools.call to receive screenshots";
}

boost::asio::awaitable<base::Result<void>> put_image(std::string url, std::string bytes) {
  auto body = std::make_shared<std::string>(std::move(bytes));
  auto sent = std::make_shared<std::size_t>(0);
  http::Request req;
  req.method = "PUT";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "image/jpeg"}};
  req.connect_timeout_ms = 10000;
  req.total_timeout_ms = 30000;
  req.body_size = body->size();
  req.body_reader = [body, sent](char* buf, std::size_t cap) -> base::Result<std::size_t> {
    std::size_t n = std::min(cap, body->size() - *sent);
    std::memcpy(buf, body->data() + *sent, n);
    *sent += n;
    return n;
  };
  // The response body is of no interest.
  req.on_head = [](const http::Head&) -> base::Result<http::Next> { return http::Next::Stop; };
  http::Outcome out = co_await http::run(std::move(req));
  using K = http::Outcome::Kind;
  switch (out.kind) {
    case K::Timeout: co_return base::Error("timed out");
    case K::Connect: co_return base::Error("could not connect");
    case K::Failed:
    case K::TooLarge: co_return base::Error("request failed");
    case K::Callback: co_return out.error;
    case K::Done: break;
  }
  if (out.head.status < 200 || out.head.status > 299) co_return base::make_error("HTTP {}", out.head.status);
  co_return base::ok();
}

boost::asio::awaitable<void> upload_images(ShotKey key, std::shared_ptr<ShotTable> table, json& result,
                                           std::optional<std::string> url, bool local_caller) {
  std::optional<std::string> prev = table->get(key);
  std::optional<std::string> latest;
  std::vector<std::string> warnings;
  if (result.is_object() && result.contains("images") && result["images"].is_array()) {
    // Index by position: the list is not changed in length while we wait.
    std::size_t count = result["images"].size();
    for (std::size_t i = 0; i < count; ++i) {
      json& entry = result["images"][i];
      if (!entry.is_object() || !entry.contains("data") || !entry["data"].is_string()) continue;
      std::string data = entry["data"].get<std::string>();
      std::string digest = base::crypto::sha256_hex(data);
      if (prev && *prev == digest) {
        entry.erase("data");
        entry["unchanged"] = true;
        continue;
      }
      auto decoded = base::base64::decode(data);
      if (!decoded.ok()) continue;
      if (url) {
        base::Result<void> sent = upload_url(*url, local_caller);
        if (sent) {
          std::string target = *url;
          std::string bytes = std::move(*decoded);
          sent = co_await put_image(std::move(target), std::move(bytes));
        }
        json& again = result["images"][i];
        if (sent) {
          again.erase("data");
          again["uploaded"] = true;
          again["bytes"] = data.size();
        } else {
          warnings.push_back(fmt::format("image_upload_failed: {:#}", sent.error()));
        }
      }
      latest = std::move(digest);
    }
  }
  if (!warnings.empty()) {
    if (!result.contains("warnings") || !result["warnings"].is_array()) result["warnings"] = json::array();
    for (auto& w : warnings) result["warnings"].push_back(std::move(w));
  }
  if (latest) table->put(key, std::move(*latest));
}

}  // namespace runner::machine::images
