/*
 * Checks how screenshots in a tool result are trimmed, remembered and uploaded. Shaping works on
 * the JSON alone, while the upload tests run a coroutine against a table of pictures already
 * passed and a loopback server that records what arrives. Because that table outlives a single
 * pass, the order of passes within a test matters: a picture seen earlier under the same key comes
 * back without its data.
 */
#include "runner/machine/images.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "runner/daemon/tests/support.h"
#include "runner/machine/tests/http_peer.h"

namespace {

using nlohmann::json;
using runner::machine::images::ShotKey;
using runner::machine::images::ShotTable;
using runner::machine::testing::HttpPeer;
using runner::machine::testing::PeerReply;
using runner::machine::testing::PeerRequest;
namespace images = runner::machine::images;

json shot(const std::string& bytes) { return json{{"mime_type", "image/jpeg"}, {"data", base::base64::encode(bytes)}}; }

TEST(ShapeImages, LeavesDataOutUnlessAskedOrTooLong) {
  // Three kinds of entry: a picture with data, one without, and a value that is no object, which
  // must come through untouched.
  json r = {{"images", {shot("a"), json{{"mime_type", "image/png"}}, 5}}};
  images::shape_images(r, false);
  EXPECT_EQ(r, (json{{"images", {{{"mime_type", "image/jpeg"}, {"omitted", true}},
                                 {{"mime_type", "image/png"}, {"omitted", true}},
                                 5}},
                     {"images_note", "pass images: true to tools.call to receive screenshots"}}));

  json none = {{"text", "x"}};
  images::shape_images(none, false);
  EXPECT_EQ(none, (json{{"text", "x"}}));
  // An empty list still earns the note; only a result without `images` stays as it was.
  json empty = {{"images", json::array()}};
  images::shape_images(empty, false);
  EXPECT_TRUE(empty.contains("images_note"));

  // The limit is inclusive: exactly kMaxDataChars stays, one more is dropped. Data that is not a
  // string is left alone.
  json sizes = {{"images", {json{{"data", std::string(images::kMaxDataChars, 'A')}},
                            json{{"data", std::string(images::kMaxDataChars + 1, 'A')}}, json{{"data", 7}}}}};
  images::shape_images(sizes, true);
  EXPECT_EQ(sizes["images"][0]["data"].get_ref<const std::string&>().size(), images::kMaxDataChars);
  EXPECT_EQ(sizes["images"][1], (json{{"omitted", true}}));
  EXPECT_EQ(sizes["images"][2], (json{{"data", 7}}));
  EXPECT_FALSE(sizes.contains("images_note"));
}

// Each test gets a fresh table, shared by all its passes.
class UploadImages : public ::testing::Test {
 protected:
  // No `url` means nothing is uploaded; `local` false treats the URL as one named by a hub. The
  // coroutine uses references into this call, so run() has to finish it before the result is
  // returned.
  json pass(json result, std::optional<std::string> url, bool local = true, ShotKey key = {"", "s", "app", "w"}) {
    rt_.run([&]() -> boost::asio::awaitable<int> {
      co_await images::upload_images(key, table_, result, url, local);
      co_return 0;
    }());
    return result;
  }
  std::shared_ptr<ShotTable> table_ = std::make_shared<ShotTable>();
  runner::testing::Runtime rt_;
};

TEST_F(UploadImages, SamePictureUnderOneKeyIsNotPassedTwice) {
  json first = pass(json{{"images", {shot("one")}}}, std::nullopt);
  EXPECT_TRUE(first["images"][0].contains("data"));
  json again = pass(json{{"images", {shot("one")}}}, std::nullopt);
  EXPECT_EQ(again["images"][0], (json{{"mime_type", "image/jpeg"}, {"unchanged", true}}));
  // Only the last key field differs, which is enough to count as a new place.
  json other_key = pass(json{{"images", {shot("one")}}}, std::nullopt, true, {"", "s", "app", "w2"});
  EXPECT_TRUE(other_key["images"][0].contains("data"));
  json changed = pass(json{{"images", {shot("two")}}}, std::nullopt);
  EXPECT_TRUE(changed["images"][0].contains("data"));
  // Not base64: passed on as it is, unremembered.
  json odd = pass(json{{"images", {json{{"data", "@@@"}}}}}, std::nullopt, true, {"", "s", "x", "y"});
  EXPECT_EQ(odd, (json{{"images", {json{{"data", "@@@"}}}}}));
  EXPECT_FALSE(table_->get({"", "s", "x", "y"}));
}

TEST_F(UploadImages, UploadsNewPicturesAndWarnsOnFailure) {
  int status = 201;
  // `status` is captured by reference, so the test can change the answer between passes.
  HttpPeer peer([&](const PeerRequest&) { return PeerReply{status, {}, "body"}; });
  std::string url = "http://localhost:" + std::to_string(peer.port()) + "/shots";
  json sent = pass(json{{"images", {shot("jpegbytes")}}}, url);
  // `bytes` reports the length of the base64 text: the 9 bytes of "jpegbytes" become 12
  // characters, while the server receives the 9 decoded ones.
  std::string data = shot("jpegbytes")["data"];
  EXPECT_EQ(sent["images"][0], (json{{"bytes", data.size()}, {"mime_type", "image/jpeg"}, {"uploaded", true}}));
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].method, "PUT");
  EXPECT_EQ(peer.requests()[0].headers.at("content-type"), "image/jpeg");
  EXPECT_EQ(peer.requests()[0].body, "jpegbytes");

  status = 403;
  // A failed upload keeps the data in the result, and a `warnings` value that is no list is
  // replaced by one.
  json refused = pass(json{{"images", {shot("second")}}, {"warnings", "not a list"}}, url);
  EXPECT_TRUE(refused["images"][0].contains("data"));
  EXPECT_EQ(refused["warnings"], (json{"image_upload_failed: HTTP 403"}));
  // Remembered all the same.
  json repeat = pass(json{{"images", {shot("second")}}}, url);
  EXPECT_EQ(repeat["images"][0]["unchanged"], true);
  // One PUT for each new picture; the repeated one caused none, although its upload had failed.
  EXPECT_EQ(peer.requests().size(), 2u);
}

// A hub names where its pictures go; plain http to this machine's loopback
// is not a place it may send them.
TEST_F(UploadImages, HubsCannotUploadOverPlainHttp) {
  HttpPeer peer([](const PeerRequest&) { return PeerReply{201, {}, ""}; });
  for (std::string host : {"localhost", "127.0.0.1"}) {
    std::string url = "http://" + host + ":" + std::to_string(peer.port()) + "/x";
    // Two pictures give two warnings, one for each. The host is part of the key, so the second
    // round starts with nothing remembered.
    json r = pass(json{{"images", {shot("a" + host), shot("b" + host)}}}, url, false,
                  {"https://hub", "s", host, "w"});
    EXPECT_EQ(r["warnings"], (json{"image_upload_failed: expected an HTTPS upload URL",
                                   "image_upload_failed: expected an HTTPS upload URL"}));
    EXPECT_TRUE(r["images"][0].contains("data"));
  }
  // The refusal comes before any connection is opened.
  EXPECT_EQ(peer.requests().size(), 0u);
  // Local callers may use plain http to loopback, as the upload test does, but not to another
  // host.
  json other = pass(json{{"images", {shot("c")}}}, "http://example.com/x", true, {"", "", "o", "w"});
  EXPECT_EQ(other["warnings"], (json{"image_upload_failed: expected an HTTPS upload URL"}));
}

TEST(ShotTableBound, AFullTableStartsOver) {
  ShotTable t;
  for (int i = 0; i < 4096; ++i) t.put({"", "", "s", std::to_string(i)}, "d");
  EXPECT_EQ(t.size(), 4096u);
  // Key "0" is already present, yet a put into a full table still empties it first, leaving just
  // this entry.
  t.put({"", "", "s", "0"}, "e");
  EXPECT_EQ(t.size(), 1u);
  EXPECT_FALSE(t.get({"", "", "s", "1"}));
  EXPECT_EQ(t.get({"", "", "s", "0"}), std::optional<std::string>("e"));
}

}  // namespace
