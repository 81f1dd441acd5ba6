#include <gtest/gtest.h>

#include "runner/config/tool_params.h"

using namespace runner::config;

namespace {
template <class R>
std::string err(const R& r) {
  return r.ok() ? "" : r.error().message();
}
}  // namespace

TEST(ToolChecks, ReadParams) {
  ReadParams p{"/f", std::nullopt, std::nullopt, std::nullopt};
  auto c = p.check();
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->base64);
  EXPECT_EQ(c->offset, 1u);
  EXPECT_EQ(c->limit, 2000u);
  struct Case {
    std::optional<std::string> enc;
    std::optional<uint64_t> offset, limit;
    std::string error;
  } cases[] = {
      {"latin1", {}, {}, "encoding must be `base64` or `utf8`"},
      {"base64", 1, {}, "offset and limit require encoding `utf8`"},
      {"base64", {}, {}, ""},
      {"utf8", 0, {}, "offset is 1-based; limit must be 1..10000"},
      {"utf8", 1, 0, "offset is 1-based; limit must be 1..10000"},
      {"utf8", 1, 10001, "offset is 1-based; limit must be 1..10000"},
      {{}, 5, 10000, ""},
  };
  for (const auto& k : cases) {
    ReadParams q{"/f", k.enc, k.offset, k.limit};
    EXPECT_EQ(err(q.check()), k.error) << k.enc.value_or("-");
  }
}

TEST(ToolChecks, WriteEditExec) {
  EXPECT_EQ(err(WriteParams{"/f", "aGk=", "hi"}.check()),
            "provide exactly one of content or content_base64");
  EXPECT_EQ(err(WriteParams{"/f", {}, {}}.check()),
            "provide exactly one of content or content_base64");
  EXPECT_EQ(err(WriteParams{"/f", "a", {}}.check()), "content_base64 is not base64");
  EXPECT_EQ(WriteParams({"/f", "aGk=", {}}).check().value(), "hi");
  EXPECT_EQ(WriteParams({"/f", {}, ""}).check().value(), "");

  EXPECT_EQ(err(EditParams{"/f", "", "x"}.check()), "old_text must not be empty");
  EXPECT_TRUE(EditParams({"/f", "a", ""}).check().ok());

  ExecParams none;
  EXPECT_EQ(err(none.check()), "argv is empty");
  ExecParams both;
  both.argv = {"ls"};
  both.command = "ls";
  EXPECT_EQ(err(both.check()), "provide argv or command, not both");
  ExecParams shell;
  shell.command = "echo hi | wc";
  shell.timeout_ms = 99999999;
  auto c = shell.check();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->argv, (std::vector<std::string>{"/bin/sh", "-c", "echo hi | wc"}));
  EXPECT_EQ(c->timeout_ms, 1800000u);
  ExecParams plain;
  plain.argv = {"ls", "-l"};
  EXPECT_EQ(plain.check()->timeout_ms, 600000u);
}

TEST(ToolChecks, ExecReadLimits) {
  Params p;
  p.execution_id = "e";
  EXPECT_EQ(p.check()->limit, 65536u);
  p.wait_ms = 45000;
  EXPECT_EQ(p.check()->wait_ms, 30000u);
  for (uint64_t bad : {0ull, 3ull, 65537ull}) {
    p.limit = bad;
    EXPECT_EQ(err(p.check()), "limit must be 4..65536 bytes per stream") << bad;
  }
  p.limit = 4;
  EXPECT_TRUE(p.check().ok());
}

TEST(ToolChecks, DownloadAndUploadUrls) {
  struct Case {
    const char* url;
    const char* download_error;
  } cases[] = {
      {"https://example.com/file.zip", ""},
      {"HTTPS://Example.com/x", ""},
      {"http://localhost:8080/x", ""},
      {"http://127.0.0.1/x", ""},
      {"http://[::1]:9/x", ""},
      {"http://example.com/x", "expected an HTTPS download URL"},
      {"http://localhost.evil.com/x", "expected an HTTPS download URL"},
      {"ftp://example.com/x", "expected an HTTPS download URL"},
      {"https://user:pw@example.com/x", "expected an HTTPS download URL"},
      {"https://user@example.com/x", "expected an HTTPS download URL"},
      {"https://example.com/x#frag", "expected an HTTPS download URL"},
      {"file:///etc/passwd", "expected an HTTPS download URL"},
      {"not a url", "invalid download URL"},
      {"", "invalid download URL"},
  };
  for (const auto& c : cases) {
    FileDownload d;
    d.url = c.url;
    EXPECT_EQ(err(d.check()), c.download_error) << c.url;
    ImageUpload u{c.url};
    std::string want = c.download_error;
    if (auto pos = want.find("download"); pos != std::string::npos) want.replace(pos, 8, "upload");
    EXPECT_EQ(err(u.check()), want) << c.url;
  }
}

TEST(ToolChecks, DownloadHeadersThenLimits) {
  FileDownload d;
  d.url = "https://example.com/f";
  auto c = d.check();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->max_bytes, 104857600u);
  EXPECT_EQ(c->timeout_ms, 60000u);
  EXPECT_TRUE(c->overwrite);

  d.headers = {{"Authorization", "Bearer x\t\xc3\xa9"}};
  EXPECT_TRUE(d.check().ok());
  d.headers = {{"Bad Name", "v"}};
  d.max_bytes = 0;  // the header is reported first
  EXPECT_EQ(err(d.check()), "invalid download header name");
  d.headers = {{"X-Ok", "line\nbreak"}};
  EXPECT_EQ(err(d.check()), "invalid download header value");
  d.headers = {};
  EXPECT_EQ(err(d.check()), "max_bytes must be 1..=419430400");
  d.max_bytes = 419430400;
  d.timeout_ms = 300001;
  EXPECT_EQ(err(d.check()), "timeout_ms must be 1..=300000");
  d.timeout_ms = 0;
  EXPECT_EQ(err(d.check()), "timeout_ms must be 1..=300000");
  d.timeout_ms = 1;
  d.overwrite = false;
  EXPECT_FALSE(d.check()->overwrite);
}

TEST(ToolChecks, CallDownloadRules) {
  Call call;
  call.name = "read";
  call.arguments = {{"path", "/f"}};
  EXPECT_TRUE(call.check().ok());
  call.file_download = FileDownload{};
  EXPECT_EQ(err(call.check()), "file_download is only supported for the write tool");
  call.name = "write";
  EXPECT_TRUE(call.check().ok());
  call.arguments["content"] = "x";
  EXPECT_EQ(err(call.check()), "provide either content or file_download, not both");

  PollBody poll;
  EXPECT_EQ(poll.effective_wait_ms(), 25000u);
  poll.wait_ms = 60000;
  EXPECT_EQ(poll.effective_wait_ms(), 25000u);
  poll.wait_ms = 10;
  EXPECT_EQ(poll.effective_wait_ms(), 10u);
}
