// Framing, token checks and the dispatcher's parameter and access rules.
#include <gtest/gtest.h>

#include "tavik/config/config.h"
#include "tavik/daemon/auth.h"
#include "tavik/daemon/discovery.h"
#include "tavik/daemon/dispatch.h"
#include "tavik/daemon/ws_frame.h"

namespace {

using json = nlohmann::json;
namespace ws = tavik::daemon::ws;
using tavik::daemon::Origin;

std::string client_frame(ws::Opcode op, const std::string& payload, bool fin = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | static_cast<int>(op)));
  const unsigned char key[4] = {1, 2, 3, 4};
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((std::uint64_t(payload.size()) >> (8 * i)) & 0xFF));
  }
  f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
  return f;
}

TEST(WsFrame, HeadersForEachLengthForm) {
  std::uint8_t h[ws::kMaxHeader];
  EXPECT_EQ(ws::encode_header(h, ws::Opcode::text, 125), 2u);
  EXPECT_EQ(h[0], 0x81);
  EXPECT_EQ(h[1], 125);
  EXPECT_EQ(ws::encode_header(h, ws::Opcode::text, 126), 4u);
  EXPECT_EQ(h[1], 126);
  EXPECT_EQ(ws::encode_header(h, ws::Opcode::close, 70000), 10u);
  EXPECT_EQ(h[0], 0x88);
  EXPECT_EQ(h[1], 127);
}

TEST(WsFrame, ReaderAssemblesFragmentsAcrossSplitReads) {
  std::string bytes = client_frame(ws::Opcode::text, "hel", false) + client_frame(ws::Opcode::ping, "p") +
                      client_frame(ws::Opcode::cont, std::string(300, 'l')) +
                      client_frame(ws::Opcode::binary, "b");
  ws::MessageReader r;
  std::vector<ws::Message> got;
  for (char c : bytes) {  // one byte at a time: every boundary is a split
    r.feed(&c, 1);
    while (auto m = r.next()) got.push_back(*m);
  }
  ASSERT_FALSE(r.failed()) << r.error();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].opcode, ws::Opcode::ping);
  EXPECT_EQ(got[1].opcode, ws::Opcode::text);
  EXPECT_EQ(got[1].payload, "hel" + std::string(300, 'l'));
  EXPECT_EQ(got[2].opcode, ws::Opcode::binary);
}

TEST(WsFrame, ReaderRefusesProtocolFaults) {
  std::string unmasked = "\x81\x01x";
  std::string big_frame = client_frame(ws::Opcode::text, "x");
  big_frame[1] = static_cast<char>(0x80 | 127);
  big_frame.insert(2, std::string("\x00\x00\x00\x00\x01\x00\x00\x01", 8));  // 16 MiB + 1
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"unmasked", unmasked},
      {"continuation first", client_frame(ws::Opcode::cont, "x")},
      {"fragmented ping", client_frame(ws::Opcode::ping, "x", false)},
      {"frame over 16 MiB", big_frame},
      {"reserved bits", std::string("\xC1\x80\0\0\0\0", 6)},
  };
  for (auto& c : cases) {
    ws::MessageReader r;
    r.feed(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(r.next().has_value()) << c.what;
    EXPECT_TRUE(r.failed()) << c.what;
  }
  ws::MessageReader small({16, 20});
  std::string two = client_frame(ws::Opcode::text, std::string(15, 'a'), false) +
                    client_frame(ws::Opcode::cont, std::string(15, 'a'));
  small.feed(two.data(), two.size());
  EXPECT_FALSE(small.next().has_value());
  EXPECT_EQ(small.error(), "message too big");
}

TEST(Auth, PresentedTokenAndComparison) {
  struct Case {
    const char* query;
    std::optional<std::string> header;
    std::optional<std::string> presented;
  } cases[] = {
      {"token=abc", std::nullopt, "abc"},
      {"token=", std::string("Bearer abc"), ""},
      {"x=1", std::string("Bearer abc"), "abc"},
      {"", std::string("bearer abc"), std::nullopt},
      {"", std::string("Bearer  abc"), " abc"},
      {"", std::string("Bearer abc\x01"), std::nullopt},
      {"token=a%2Fb+c&other=1", std::nullopt, "a/b c"},
      {"token=%zz", std::nullopt, "%zz"},
  };
  for (auto& c : cases) {
    tavik::daemon::TokenQuery q;
    std::string err;
    ASSERT_TRUE(tavik::daemon::parse_token_query(c.query, q, err)) << c.query;
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(tavik::daemon::presented_token(q, h), c.presented) << c.query;
  }
  tavik::daemon::TokenQuery q;
  std::string err;
  EXPECT_FALSE(tavik::daemon::parse_token_query("token=a&token=a", q, err));
  EXPECT_TRUE(tavik::daemon::token_matches("abc", "abc"));
  EXPECT_FALSE(tavik::daemon::token_matches("abc", "abcd"));
  EXPECT_FALSE(tavik::daemon::token_matches("abc", "abd"));
  EXPECT_FALSE(tavik::daemon::token_matches("", ""));  // an empty token admits nobody
  EXPECT_EQ(tavik::daemon::websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Discovery, PidAndRecordForms) {
  EXPECT_EQ(tavik::daemon::discovery_json({12, 34, "t\"k", "0.3.31"}),
            R"({"pid":12,"port":34,"token":"t\"k","version":"0.3.31"})");
  EXPECT_EQ(tavik::daemon::discovery_json({12, 34, "tk", "0.3.31"}, false), R"({"pid":12,"port":34,"version":"0.3.31"})");
  EXPECT_EQ(tavik::daemon::pid_in(R"({"pid":4294967297})"), 1u);  // low 32 bits
  for (const char* bad : {R"({"pid":"12"})", R"({"pid":-1})", R"({"pid":1.5})", "[1]", "not json", "{}"})
    EXPECT_FALSE(tavik::daemon::pid_in(bad).has_value()) << bad;
  EXPECT_TRUE(tavik::daemon::pid_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(tavik::daemon::pid_alive(1));  // EPERM or alive: it exists
  EXPECT_FALSE(tavik::daemon::pid_alive(0));
}

TEST(Dispatch, ParameterReaders) {
  json p = {{"s", "x"}, {"e", ""}, {"n", 42}, {"t", true}, {"ts", "true"}, {"c", 7}, {"neg", -1}, {"f", 1.5}};
  EXPECT_EQ(*tavik::daemon::str_param(p, "s"), "x");
  EXPECT_EQ(*tavik::daemon::str_param(p, "e"), "");
  EXPECT_EQ(tavik::daemon::str_param(p, "n").error().message(), "missing parameter `n`");
  EXPECT_EQ(tavik::daemon::str_param(json(nullptr), "s").error().message(), "missing parameter `s`");
  EXPECT_TRUE(tavik::daemon::flag_param(p, "t"));
  EXPECT_FALSE(tavik::daemon::flag_param(p, "ts"));
  EXPECT_EQ(tavik::daemon::count_param(p, "c"), 7u);
  EXPECT_FALSE(tavik::daemon::count_param(p, "neg").has_value());
  EXPECT_FALSE(tavik::daemon::count_param(p, "f").has_value());
  EXPECT_FALSE(tavik::daemon::count_param(p, "ts").has_value());
}

TEST(Dispatch, HubCreateFieldCheck) {
  tavik::config::Config cfg;
  Origin hub = Origin::hub("https://h", true);
  EXPECT_TRUE(tavik::daemon::check_hub_create_fields(
                  cfg, hub, {{"extra_args", json::array()}, {"ephemeral", false}, {"instructions", "  "}})
                  .ok());
  struct Case {
    json params;
    const char* field;
  } cases[] = {
      {{{"extra_args", {"-x"}}}, "extra_args"},
      {{{"ephemeral", 0}}, "ephemeral"},
      {{{"instructions", "be brief"}}, "instructions"},
      {{{"instructions", "x"}, {"extra_args", {"-x"}}}, "extra_args"},
  };
  for (auto& c : cases) {
    auto r = tavik::daemon::check_hub_create_fields(cfg, hub, c.params);
    ASSERT_FALSE(r.ok()) << c.params.dump();
    EXPECT_EQ(r.error().message(), std::string("`") + c.field +
                                       "` is accepted from local connections only (`extra_args`, `instructions`, "
                                       "`ephemeral`)");
  }
  EXPECT_TRUE(tavik::daemon::check_hub_create_fields(cfg, Origin::local(), {{"extra_args", {"-x"}}}).ok());
}

TEST(Dispatch, ToolsForHubWithoutComputerUse) {
  tavik::config::Config cfg;
  auto link = tavik::config::HubLink::make("https://h");
  link.computer_use = false;
  cfg.hubs.push_back(link);
  std::vector<std::string> all = {"read", "write", "computer_click", "exec", "computer_type"};
  EXPECT_EQ(tavik::daemon::tools_for(cfg, Origin::local(), all), all);
  EXPECT_EQ(tavik::daemon::tools_for(cfg, Origin::hub("https://h", true), all),
            (std::vector<std::string>{"read", "write", "exec"}));
}

}  // namespace
