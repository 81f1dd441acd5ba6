/*
 * Downloads attachments through the command path against an API double and checks both the reply
 * and what is left on disk. The steps put a blob or a canned refusal behind an /api/app/files
 * path, issue the command and list the output folder, so a leftover partial file would show up as
 * an extra name. The preview case also counts requests, to tell reuse of a saved file from a
 * second fetch.
 */
#include <unistd.h>

#include "desktop-core/facade/tests/net_fixture.h"

namespace desktop_core::facade::tests {
namespace {

using Downloads = NetCore;

// Directory order is unspecified and the names are not sorted here. The comparisons in this test
// hold because they expect a single name; expecting two or more would need a sort first.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A download lands whole at the destination, marked as from the internet, or
// leaves nothing behind.
TEST_F(Downloads, LandWholeOrNotAtAll) {
  api_.put_blob("k1", "file body", "text/plain");
  auto out_dir = dir_.path() / "out";
  std::filesystem::create_directories(out_dir);
  auto dest = out_dir / "saved.txt";
  auto r = command("system.downloadAttachment", json{{"url", "/api/app/files/k1"}, {"destPath", dest.string()}});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->data, (json{{"savedPath", dest.string()}}));
  std::ifstream in(dest);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "file body");
  EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"saved.txt"});
  ASSERT_EQ(platform_->downloaded().size(), 1u);
  // The command was given /api/app/files/k1, yet the recorded source is the /_media/files form:
  // both spellings name one attachment.
  EXPECT_EQ(platform_->downloaded().begin()->second, "/_media/files/k1");

  // The server's refusal: its error, nothing written.
  api_.respond("GET", "/api/app/files/k2",
               json{{"status", 404}, {"body", {{"error", {{"code", "not_found"}, {"message", "gone"}}}}}});
  auto missing = command("system.downloadAttachment",
                         json{{"url", "/_media/files/k2"}, {"destPath", (out_dir / "gone.txt").string()}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"saved.txt"});

  // A destination whose folder is missing: a file error, and no temporary file anywhere.
  auto nowhere = command("system.downloadAttachment",
                         json{{"url", "/_media/files/k1"}, {"destPath", (out_dir / "no" / "x.txt").string()}});
  // The blob k1 exists and downloaded before, so this failure comes from the destination and not
  // from the server.
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().code, "download_write_failed");
  EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"saved.txt"});
}

// The saved name joins the given name with the url's extension: "Report" and k3.docx make
// Report.docx.
TEST_F(Downloads, QuickLookSavesOnce) {
  api_.put_blob("k3.docx", "doc", "application/octet-stream");
  auto first = command("system.quickLookAttachment", json{{"url", "/_media/files/k3.docx"}, {"name", "Report"}});
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  std::string path = first->data["path"].get<std::string>();
  EXPECT_EQ(std::filesystem::path(path).filename(), "Report.docx");
  EXPECT_NE(path.find("/previews/"), std::string::npos) << path;  // no macOS name for the cache
  // Counted after the first call instead of assumed to be 1, so the check is only that the second
  // call adds no fetch.
  size_t fetches = count("GET", "/api/app/files/k3.docx");
  auto second = command("system.quickLookAttachment", json{{"url", "/_media/files/k3.docx"}, {"name", "Report"}});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->data["path"], path);
  EXPECT_EQ(count("GET", "/api/app/files/k3.docx"), fetches);
}

}  // namespace
}  // namespace desktop_core::facade::tests
