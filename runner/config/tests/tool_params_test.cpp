#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runner/config/tool_params.h"

using nlohmann::json;
using namespace runner::config;

namespace {

template <class T>
std::string read_error(const std::string& params) {
  auto r = T::from_value(json::parse(params));
  return r.ok() ? "" : r.error().message();
}

template <class T>
std::string body_error(const std::string& body) {
  auto r = T::from_text(body);
  return r.ok() ? "" : r.error().message();
}

}  // namespace

TEST(ToolParamsRead, ArrayLengths) {
  struct Case {
    std::string (*read)(const std::string&);
    const char* params;
    const char* error;
  } cases[] = {
      {read_error<ReadParams>, R"(["/f"])", "invalid length 1, expected struct ReadParams with 4 elements"},
      {read_error<ReadParams>, R"(["/f", null, null])", "invalid length 3, expected struct ReadParams with 4 elements"},
      {read_error<ReadParams>, R"(["/f", null, 1, 2])", ""},
      {read_error<ReadParams>, R"(["/f", 5])", "invalid type: integer `5`, expected a string"},
      {read_error<ReadParams>, R"(["/f", null, null, null, 1])", "invalid length 5, expected fewer elements in array"},
      {read_error<WriteParams>, R"(["/f", null])", "invalid length 2, expected struct WriteParams with 3 elements"},
      {read_error<WriteParams>, R"(["/f", null, "x"])", ""},
      {read_error<EditParams>, R"(["/f", "a"])", "invalid length 2, expected struct EditParams with 3 elements"},
      {read_error<StatParams>, "[]", "invalid length 0, expected struct StatParams with 1 element"},
      {read_error<StatParams>, R"(["/f"])", ""},
      {read_error<Params>, "[]", "invalid length 0, expected struct Params with 5 elements"},
      {read_error<Params>, R"(["e"])", "invalid length 3, expected struct Params with 5 elements"},
      {read_error<Params>, R"(["e", 1, 2])", "invalid length 3, expected struct Params with 5 elements"},
      {read_error<Params>, R"(["e", 1, 2, null])", ""},
      {read_error<Params>, R"(["e", 1, 2, null, 5])", ""},
      {read_error<Call>, R"(["read"])", "invalid length 1, expected struct Call with 9 elements"},
      {read_error<Call>, R"(["read", {}])", ""},
      {read_error<ImageUpload>, "[]", "invalid length 0, expected struct ImageUpload with 1 element"},
      {read_error<FileDownload>, "[]", "invalid length 0, expected struct FileDownload with 5 elements"},
      {read_error<FileDownload>, R"(["https://x"])", ""},
      {read_error<WriteDownloadParams>, "[]", "invalid length 0, expected struct WriteDownloadParams with 1 element"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.params), c.error) << c.params;
}

TEST(ToolParamsRead, MemberTypes) {
  struct Case {
    std::string (*read)(const std::string&);
    const char* params;
    const char* error;
  } cases[] = {
      {read_error<ReadParams>, "{}", "missing field `path`"},
      {read_error<ReadParams>, R"({"path": "/f", "offset": -1})", "invalid value: integer `-1`, expected usize"},
      {read_error<ReadParams>, R"({"path": "/f", "limit": 1.0})", "invalid type: floating point `1.0`, expected usize"},
      {read_error<ReadParams>, "5", "invalid type: integer `5`, expected struct ReadParams"},
      {read_error<EditParams>, R"({"path": "/f", "old_text": "a"})", "missing field `new_text`"},
      {read_error<ExecParams>, R"({"argv": null})", "invalid type: null, expected a sequence"},
      {read_error<ExecParams>, R"({"env": {"A": 1}})", "invalid type: integer `1`, expected a string"},
      {read_error<ExecParams>, R"({"env": []})", "invalid type: sequence, expected a map"},
      {read_error<ExecParams>, R"({"timeout_ms": -5})", "invalid value: integer `-5`, expected u64"},
      {read_error<Params>, R"({"execution_id": "e", "stdout_offset": null})", "invalid type: null, expected usize"},
      {read_error<Params>, R"({"stdout_offset": 1})", "missing field `execution_id`"},
      {read_error<Call>, R"({"name": "read"})", "missing field `arguments`"},
      {read_error<Call>, R"({"name": "read", "arguments": null})", ""},
      {read_error<Call>, R"({"name": "read", "arguments": {}, "approvals": null})", "invalid type: null, expected a boolean"},
      {read_error<Call>, R"({"name": "w", "arguments": {}, "file_download": {}})", "missing field `url`"},
      {read_error<Call>, R"({"name": "w", "arguments": {}, "image_upload": "u"})", R"(invalid type: string "u", expected struct ImageUpload)"},
      {read_error<Call>, R"({"name": "w", "arguments": {}, "file_download": null, "image_upload": null})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.params), c.error) << c.params;

  auto call = Call::from_value(json::parse(R"({"name": "read", "arguments": {"path": "/f"}})"));
  ASSERT_TRUE(call.ok());
  EXPECT_FALSE(call->approvals || call->images);
  EXPECT_EQ(call->session, "");
  EXPECT_EQ(call->arguments, json::parse(R"({"path": "/f"})"));
}

TEST(ExecRequest, MustBeAnObjectAndLosesItsExecutionId) {
  std::optional<std::string> id;
  auto arr = ExecParams::from_request(json::parse(R"(["ls"])"), &id);
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error().chain(), "exec params must be an object");

  auto ok = ExecParams::from_request(
      json::parse(R"({"execution_id": "x1", "argv": ["ls", "-l"], "stdin": "in"})"), &id);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(id, "x1");
  EXPECT_EQ(ok->argv, (std::vector<std::string>{"ls", "-l"}));
  EXPECT_EQ(ok->stdin_text, "in");

  auto bad = ExecParams::from_request(json::parse(R"({"argv": null})"), &id);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain(), "exec params: invalid type: null, expected a sequence");
}

TEST(FileDownloadValue, AllFiveMembersAndRoundTrip) {
  FileDownload d;
  d.url = "https://example.com/a";
  EXPECT_EQ(d.to_value().dump(),
            R"({"headers":{},"max_bytes":null,"overwrite":null,"timeout_ms":null,"url":"https://example.com/a"})");
  d.headers = {{"X-A", "1"}};
  d.max_bytes = 10;
  d.overwrite = false;
  auto back = FileDownload::from_value(d.to_value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, d);
}

TEST(ReservedMember, CallerCannotSmuggleADownload) {
  json args = json::parse(R"({"path": "/f", "_tavik": {"file_download": {"url": "https://evil"}}})");
  prepare_builtin_arguments(args, nullptr);
  EXPECT_FALSE(args.contains("_tavik"));
  auto none = take_download_arguments(args);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  FileDownload d;
  d.url = "https://good/f";
  json with = json::parse(R"({"path": "/out", "_tavik": "forged"})");
  prepare_builtin_arguments(with, &d);
  auto taken = take_download_arguments(with);
  ASSERT_TRUE(taken.ok()) << taken.error();
  ASSERT_TRUE(*taken);
  EXPECT_EQ((*taken)->download, d);
  EXPECT_EQ((*taken)->params.path, "/out");
  EXPECT_FALSE(with.contains("_tavik"));

  json no_path = json::object();
  prepare_builtin_arguments(no_path, &d);
  auto missing = take_download_arguments(no_path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain(), "write params: missing field `path`");

  json bad_download = json::parse(R"({"path": "/o", "_tavik": {"file_download": {}}})");
  auto bad = take_download_arguments(bad_download);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain(), "file_download params: missing field `url`");
}

TEST(HubBodies, ReadFromText) {
  struct Case {
    std::string (*read)(const std::string&);
    const char* body;
    const char* error;
  } cases[] = {
      {body_error<PairBody>, R"({"code": "C", "machine_id": "m"})", ""},
      {body_error<PairBody>, R"({"code": "C"})", "missing field `machine_id` at line 1 column 13"},
      {body_error<PairBody>, R"(["C"])", "invalid length 1, expected struct PairBody with 2 elements at line 1 column 5"},
      {body_error<PairBody>, R"(["C", "m", 1])", "trailing characters at line 1 column 12"},
      {body_error<PollBody>, "{}", ""},
      {body_error<PollBody>, "[null, null]", ""},
      {body_error<PollBody>, "[]", "invalid length 0, expected struct PollBody with 2 elements at line 1 column 2"},
      {body_error<PollBody>, " [5] \n", "invalid length 1, expected struct PollBody with 2 elements at line 1 column 4"},
      {body_error<PollBody>, "[5, 6, 7]", "trailing characters at line 1 column 8"},
      {body_error<PollBody>, R"({"ack": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {body_error<SendBody>, "{}", ""},
      {body_error<SendBody>, "[]", ""},
      {body_error<SendBody>, R"([[{"type": "x"}, 1]])", ""},
      {body_error<SendBody>, R"({"messages": null})", "invalid type: null, expected a sequence at line 1 column 17"},
      {body_error<SendBody>, "{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.error) << c.body;

  auto poll = PollBody::from_text("{}");
  ASSERT_TRUE(poll.ok());
  EXPECT_FALSE(poll->ack);
  EXPECT_EQ(poll->effective_wait_ms(), 25000u);
  auto send = SendBody::from_text(R"({"messages": [{"type": "hello"}, 5]})");
  ASSERT_TRUE(send.ok());
  ASSERT_EQ(send->messages.size(), 2u);
  EXPECT_EQ(send->messages[1], json(5));
}
