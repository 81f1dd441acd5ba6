// Value rules of the tool parameters, applied right after reading.
#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

#include "base/ascii.h"
#include "base/base64.h"
#include "runner/config/tool_params.h"

namespace runner::config {
namespace {

using base::ascii::lower;

enum class UrlVerdict { Ok, Unparsable, NotHttps };

// https anywhere, or http to this machine; a host; no credentials or fragment.
UrlVerdict check_transfer_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return UrlVerdict::Unparsable;
  const auto& u = *parsed;
  std::string scheme = lower(u.scheme());
  std::string host = lower(u.encoded_host());
  if (!u.has_authority() || host.empty()) return UrlVerdict::NotHttps;
  bool local = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (scheme != "https" && !(scheme == "http" && local)) return UrlVerdict::NotHttps;
  if (!u.encoded_user().empty() || u.has_password() || u.has_fragment()) return UrlVerdict::NotHttps;
  return UrlVerdict::Ok;
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); });
}

bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

}  // namespace

base::Result<ReadParams::Checked> ReadParams::check() const {
  Checked out;
  if (encoding && *encoding != "utf8" && *encoding != "base64")
    return base::Error("encoding must be `base64` or `utf8`");
  bool utf8 = !encoding || *encoding == "utf8";
  if (!utf8) {
    if (offset || limit) return base::Error("offset and limit require encoding `utf8`");
    out.base64 = true;
    return out;
  }
  out.offset = offset.value_or(1);
  out.limit = limit.value_or(2000);
  if (out.offset < 1 || out.limit < 1 || out.limit > 10000)
    return base::Error("offset is 1-based; limit must be 1..10000");
  return out;
}

base::Result<std::string> WriteParams::check() const {
  if (content.has_value() == content_base64.has_value())
    return base::Error("provide exactly one of content or content_base64");
  if (content) return *content;
  auto decoded = base::base64::decode(*content_base64);
  if (!decoded.ok()) return base::Error("content_base64 is not base64");
  return std::move(decoded).value();
}

base::Result<void> EditParams::check() const {
  if (old_text.empty()) return base::Error("old_text must not be empty");
  return base::ok();
}

base::Result<ExecParams::Checked> ExecParams::check() const {
  Checked out;
  if (!command && argv.empty()) return base::Error("argv is empty");
  if (command && !argv.empty()) return base::Error("provide argv or command, not both");
  // A key with "=" would set another variable than the one named; an empty one names none.
  for (const auto& [key, value] : env)
    if (key.empty() || key.find('=') != std::string::npos)
      return base::Error("env keys must be nonempty and must not contain `=`");
  out.argv = command ? std::vector<std::string>{"/bin/sh", "-c", *command} : argv;
  out.timeout_ms = std::min(timeout_ms.value_or(kDefaultTimeoutMs), kMaxTimeoutMs);
  return out;
}

base::Result<Params::Checked> Params::check() const {
  Checked out;
  out.limit = limit.value_or(65536);
  if (out.limit < 4 || out.limit > 65536)
    return base::Error("limit must be 4..65536 bytes per stream");
  out.wait_ms = std::min<uint64_t>(wait_ms, 30000);
  return out;
}

base::Result<void> ImageUpload::check() const {
  switch (check_transfer_url(url)) {
    case UrlVerdict::Unparsable: return base::Error("invalid upload URL");
    case UrlVerdict::NotHttps: return base::Error("expected an HTTPS upload URL");
    case UrlVerdict::Ok: break;
  }
  return base::ok();
}

base::Result<FileDownload::Checked> FileDownload::check() const {
  switch (check_transfer_url(url)) {
    case UrlVerdict::Unparsable: return base::Error("invalid download URL");
    case UrlVerdict::NotHttps: return base::Error("expected an HTTPS download URL");
    case UrlVerdict::Ok: break;
  }
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name)) return base::Error("invalid download header name");
    if (!valid_header_value(value)) return base::Error("invalid download header value");
  }
  Checked out;
  out.max_bytes = max_bytes.value_or(kDefaultMaxBytes);
  if (out.max_bytes < 1 || out.max_bytes > kMaxMaxBytes)
    return base::make_error("max_bytes must be 1..={}", kMaxMaxBytes);
  out.timeout_ms = timeout_ms.value_or(kDefaultTimeoutMs);
  if (out.timeout_ms < 1 || out.timeout_ms > kMaxTimeoutMs)
    return base::make_error("timeout_ms must be 1..={}", kMaxTimeoutMs);
  out.overwrite = overwrite.value_or(true);
  return out;
}

base::Result<void> Call::check() const {
  if (file_download) {
    if (name != "write") return base::Error("file_download is only supported for the write tool");
    if (arguments.is_object() && arguments.contains("content"))
      return base::Error("provide either content or file_download, not both");
  }
  return base::ok();
}

uint64_t PollBody::effective_wait_ms() const {
  return std::min(wait_ms.value_or(kMaxWaitMs), kMaxWaitMs);
}

}  // namespace runner::config
