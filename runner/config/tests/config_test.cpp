#include "runner/config/config.h"
#include "runner/config/home.h"

#include <gtest/gtest.h>

#include <regex>

#include "runner/config/tests/test_util.h"

using namespace config_test;
using runner::config::Config;
using runner::config::HubLink;

namespace {

// A home holding `config.json` with `text` (none: no file).
struct Home {
  TempDir dir;
  fs::path file;
  ScopedEnv env;
  explicit Home(std::optional<std::string> text = std::nullopt)
      : file(dir.path / "home" / "config.json"), env("TAVIK_HOME", (dir.path / "home").c_str()) {
    if (text) {
      fs::create_directories(file.parent_path());
      spit(file, *text);
    }
  }
};

std::string chain(const base::Error& e) { return e.chain(); }

}  // namespace

TEST(ConfigGolden, LegacyKeysBecomeAHubAndTheFileIsRewritten) {
  ScopedEnv port("TAVIK_PORT", nullptr);
  Home home(golden("config_legacy_in.json"));
  auto config = Config::load();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(slurp(home.file), golden("config_legacy_out.json"));
  EXPECT_EQ(mode_of(home.file), 0600u);
  ASSERT_EQ(config->hubs.size(), 1u);
  HubLink want = HubLink::make("https://hub.example.com");
  want.token = "legacy-token";
  want.pair_code = "PAIR-42";
  want.access = "edit";
  EXPECT_EQ(config->hubs[0], want);
  EXPECT_FALSE(config->hub_url || config->hub_token || config->hub_pair_code);
  EXPECT_EQ(config->custom_agents.at(0).env.at("A"), "2");  // a repeated env key keeps the later
  EXPECT_EQ(home.dir.path / "home", runner::config::home());
  EXPECT_EQ(entries(home.file.parent_path()), std::vector<std::string>{"config.json"});
}

TEST(ConfigGolden, FullFileRoundTripsByteForByte) {
  ScopedEnv port("TAVIK_PORT", nullptr);
  std::string text = golden("config_full.json");
  Home home(text);
  auto config = Config::load();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(slurp(home.file), text);  // nothing to fix: not rewritten
  EXPECT_EQ(config->to_file_text(), text);
  EXPECT_EQ(config->machine_name, "Zo\u00eb\u2019s Mac\t\u0001\n");
  EXPECT_EQ(config->hubs.at(0).max_body, 0u);
  EXPECT_EQ(config->hubs.at(0).computer_use, false);
  EXPECT_EQ(config->hubs.at(1).computer_use, std::nullopt);
  EXPECT_EQ(config->session_ttl_secs, UINT64_MAX);
  ASSERT_TRUE(config->save().ok());
  EXPECT_EQ(slurp(home.file), text);
}

TEST(ConfigGolden, FirstLoadOfPortZeroMakesTheMachineId) {
  ScopedEnv port("TAVIK_PORT", nullptr);
  Home home(std::string(R"({"port": 0})"));
  auto config = Config::load();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->port, 0);
  EXPECT_TRUE(std::regex_match(config->machine_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")))
      << config->machine_id;
  std::string want = golden("config_port0_out.json");
  want.replace(want.find("@MACHINE_ID@"), 12, config->machine_id);
  EXPECT_EQ(slurp(home.file), want);

  // The next load reads the same identifier and writes nothing.
  fs::last_write_time(home.file, fs::file_time_type{});
  auto again = Config::load();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->machine_id, config->machine_id);
  EXPECT_EQ(fs::last_write_time(home.file), fs::file_time_type{});
}

TEST(ConfigLoad, MissingFileGivesDefaultsAndCreatesAPrivateHome) {
  ScopedEnv port("TAVIK_PORT", nullptr);
  Home home;
  auto config = Config::load();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->port, 7799);
  EXPECT_EQ(config->default_access, "full");
  EXPECT_EQ(config->machine_id.size(), 36u);
  EXPECT_EQ(mode_of(home.file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(home.file), 0600u);
  Config defaults;
  defaults.machine_id = config->machine_id;
  EXPECT_EQ(*config, defaults);
  EXPECT_EQ(slurp(home.file), defaults.to_file_text());
}

TEST(ConfigLoad, EmptyObjectAndEmptyArrayAreAllDefaults) {
  ScopedEnv port("TAVIK_PORT", nullptr);
  for (const char* text : {"{}", "[]", " [ ] \n", "{}\n"}) {
    Home home(std::string{text});
    auto config = Config::load();
    ASSERT_TRUE(config.ok()) << text << ": " << config.error();
    Config defaults;
    defaults.machine_id = config->machine_id;
    EXPECT_EQ(*config, defaults) << text;
    EXPECT_EQ(slurp(home.file).front(), '{') << text;
  }
}

TEST(ConfigLoad, ArrayFormTakesMembersByPosition) {
  ScopedEnv port("TAVIK_PORT", nullptr);
  Home home(std::string(R"([1234, "id-1", [["https://h"]], null, null, null, "box"])"));
  auto config = Config::load();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->port, 1234);
  EXPECT_EQ(config->machine_id, "id-1");
  EXPECT_EQ(config->hubs.at(0), HubLink::make("https://h"));
  EXPECT_EQ(config->machine_name, "box");
}

TEST(ConfigLoad, ParseErrorsNameTheFileAndKeepIt) {
  ScopedEnv port("TAVIK_PORT", nullptr);
  struct Case {
    std::string text;
    std::string error;  // after "parse {path}: "
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"port\": 70000}", "invalid value: integer `70000`, expected u16 at line 1 column 14"},
      {"{\"port\": -1}", "invalid value: integer `-1`, expected u16 at line 1 column 11"},
      {"{\"port\": null}", "invalid type: null, expected u16 at line 1 column 13"},
      {"{\"port\": \"80\"}", "invalid type: string \"80\", expected u16 at line 1 column 13"},
      {"{\"machine_id\": null}", "invalid type: null, expected a string at line 1 column 19"},
      {"{\"max_live\": -1}", "invalid value: integer `-1`, expected usize at line 1 column 15"},
      {"{\"idle_timeout_secs\": 1.5}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 25"},
      {"{\"port\": 1, \"port\": 2}", "duplicate field `port` at line 1 column 18"},
      {"\"text\"", "invalid type: string \"text\", expected struct Config at line 1 column 6"},
      {"{\"hubs\": [{}]}", "missing field `url` at line 1 column 12"},
      {"{\"hubs\": [[]]}",
       "invalid length 0, expected struct HubLink with 11 elements at line 1 column 12"},
      {"{\"hubs\": [{\"url\": \"u\", \"share_local\": null}]}",
       "invalid type: null, expected a boolean at line 1 column 42"},
      {"{\"hubs\": null}", "invalid type: null, expected a sequence at line 1 column 13"},
      {"{\"hubs\": [{\"url\": \"u\", \"max_body\": -1}]}",
       "invalid value: integer `-1`, expected u64 at line 1 column 37"},
      {"{\"custom_agents\": [{}]}", "missing field `id` at line 1 column 21"},
      {"{\"custom_agents\": [{\"id\": \"a\"}]}", "missing field `command` at line 1 column 30"},
      {"{\"custom_agents\": [[\"a\", null]]}",
       "invalid length 2, expected struct CustomAgent with 7 elements at line 1 column 30"},
      {"{\"computer\": null}", "invalid type: null, expected struct ComputerConfig at line 1 column 17"},
      {"{\"extra_paths\": [1]}", "invalid type: integer `1`, expected a string at line 1 column 18"},
      {"{\"allowed_hubs\": \"http://h\"}",
       "invalid type: string \"http://h\", expected a sequence at line 1 column 27"},
      {"[1,\"\",[],null,null,null,null,1,1,1,\"\",1,1,1,1,1,1,[],[],{},[],0]",
       "trailing characters at line 1 column 63"},
  };
  for (const auto& c : cases) {
    Home home(c.text);
    auto config = Config::load();
    ASSERT_FALSE(config.ok()) << c.text;
    EXPECT_EQ(chain(config.error()), "parse " + home.file.string() + ": " + c.error) << c.text;
    EXPECT_EQ(slurp(home.file), c.text);
  }
}

TEST(ConfigLoad, UnknownKeysAndNullNamesAreAccepted) {
  ScopedEnv port("TAVIK_PORT", nullptr);
  std::string deep(200, '[');
  deep += std::string(200, ']');
  Home home(R"({"machine_id": "m", "future": )" + deep + R"(, "machine_name": null})");
  auto config = Config::load();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->machine_name, std::nullopt);
  ASSERT_TRUE(config->save().ok());
  EXPECT_EQ(slurp(home.file).find("future"), std::string::npos);
  EXPECT_NE(slurp(home.file).find("\"machine_name\": null,"), std::string::npos);
}

TEST(ConfigLoad, LegacyUrlAlreadyListedOrEmpty) {
  ScopedEnv port("TAVIK_PORT", nullptr);
  {
    Home home(std::string(R"({"machine_id": "m", "hubs": [{"url": "https://h"}],
                              "hub_url": "https://h/", "hub_token": "t"})"));
    auto config = Config::load();
    ASSERT_TRUE(config.ok()) << config.error();
    ASSERT_EQ(config->hubs.size(), 1u);
    EXPECT_EQ(config->hubs[0].token, std::nullopt);
    std::string saved = slurp(home.file);
    EXPECT_EQ(saved.find("hub_url"), std::string::npos);
    EXPECT_EQ(saved.find("hub_token"), std::string::npos);
  }
  {
    // A listed "https://h/" is the same hub: it reads as "https://h".
    Home home(std::string(R"({"machine_id": "m", "hubs": [{"url": "https://h/"}],
                              "hub_url": "https://h"})"));
    auto config = Config::load();
    ASSERT_TRUE(config.ok());
    ASSERT_EQ(config->hubs.size(), 1u);
    EXPECT_EQ(config->hubs[0].url, "https://h");
  }
  {
    Home home(std::string(R"({"machine_id": "m", "hub_url": " / ", "hub_token": "t"})"));
    auto config = Config::load();
    ASSERT_TRUE(config.ok());
    EXPECT_TRUE(config->hubs.empty());  // "" names no hub
    EXPECT_EQ(slurp(home.file).find("hub_url"), std::string::npos);
  }
}

TEST(ConfigLoad, PortFromEnvironment) {
  struct Case {
    const char* value;
    int port;           // -1: the load fails
    const char* cause;  // of the "TAVIK_PORT" error
  } cases[] = {
      {"8080", 8080, ""},
      {"+8080", 8080, ""},
      {"0", 0, ""},
      {"65535", 65535, ""},
      {"0065535", 65535, ""},
      {"65536", -1, "number too large to fit in target type"},
      {"99999999999999999999", -1, "number too large to fit in target type"},
      {" 8080", -1, "invalid digit found in string"},
      {"8080 ", -1, "invalid digit found in string"},
      {"-1", -1, "invalid digit found in string"},
      {"+", -1, "invalid digit found in string"},
      {"-", -1, "invalid digit found in string"},
      {"++1", -1, "invalid digit found in string"},
      {"", -1, "cannot parse integer from empty string"},
  };
  const std::string text = R"({"port": 9000, "machine_id": "m"})";
  for (const auto& c : cases) {
    Home home(text);
    ScopedEnv port("TAVIK_PORT", c.value);
    auto config = Config::load();
    if (c.port < 0) {
      ASSERT_FALSE(config.ok()) << c.value;
      EXPECT_EQ(config.error().message(), "TAVIK_PORT");
      EXPECT_EQ(chain(config.error()), std::string("TAVIK_PORT: ") + c.cause) << c.value;
    } else {
      ASSERT_TRUE(config.ok()) << c.value << ": " << config.error();
      EXPECT_EQ(config->port, c.port) << c.value;
    }
    EXPECT_EQ(slurp(home.file), text) << c.value;  // never saved here
  }
}

TEST(ConfigLoad, PortFromEnvironmentIsNotWrittenIntoTheFile) {
  Home home(std::string(R"({"port": 9000})"));
  ScopedEnv port("TAVIK_PORT", "8080");
  auto config = Config::load();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->port, 8080);
  // The identifier was saved, with the file's own port.
  EXPECT_NE(slurp(home.file).find("\"port\": 9000,"), std::string::npos);
  // A caller that saves the loaded record keeps it too...
  ASSERT_TRUE(config->save().ok());
  EXPECT_NE(slurp(home.file).find("\"port\": 9000,"), std::string::npos);
  // ...unless it changed the port itself.
  config->port = 1234;
  ASSERT_TRUE(config->save().ok());
  EXPECT_NE(slurp(home.file).find("\"port\": 1234,"), std::string::npos);
}

TEST(ConfigLoad, UnreadableFileIsKeptAsideBeforeDefaultsAreSaved) {
  ScopedEnv port("TAVIK_PORT", nullptr);
  std::string latin1 = "{\"machine_name\": \"Zo\xeb\", \"hubs\": [{\"url\": \"https://h\", \"token\": \"t\"}]}";
  Home home(latin1);
  auto config = Config::load();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_TRUE(config->hubs.empty());
  auto names = entries(home.file.parent_path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "config.json");
  EXPECT_EQ(names[1].rfind("config.json.bad-", 0), 0u);
  EXPECT_EQ(slurp(home.file.parent_path() / names[1]), latin1);
}

TEST(ConfigHubOptions, LinkValueOrBrandDefault) {
  Config config;
  HubLink a = HubLink::make("https://a/");
  a.computer_use = true;
  a.instructions = false;
  config.hubs.push_back(a);
  EXPECT_EQ(config.hub_for(" https://a//"), &config.hubs[0]);
  EXPECT_EQ(config.hub_for("https://b"), nullptr);
  EXPECT_TRUE(config.computer_use_on("https://a"));
  EXPECT_FALSE(config.hub_instructions_on("https://a"));
  EXPECT_FALSE(config.isolated_agents_on("https://a"));  // unset: the default brand says false
  EXPECT_FALSE(config.computer_use_on("https://b"));
}

// Links stored by hand with a trailing "/" read in their normal form, so the
// link, `hub_for` and the status all name one URL; the person's list of
// admitted hubs reads back and is written only when it has an entry.
TEST(ConfigLoad, HubUrlsReadInTheirNormalFormAndTheAllowListRoundTrips) {
  ScopedEnv port("TAVIK_PORT", nullptr);
  Home home(std::string(R"({"machine_id": "m", "hubs": [{"url": "http://127.0.0.1:47777/", "token": "t"},
                                                       {"url": " https://hub.example.org/w// "}],
                           "allowed_hubs": ["https://hub.example.org/"]})"));
  auto config = Config::load();
  ASSERT_TRUE(config.ok()) << config.error();
  ASSERT_EQ(config->hubs.size(), 2u);
  EXPECT_EQ(config->hubs[0].url, "http://127.0.0.1:47777");
  EXPECT_EQ(config->hubs[1].url, "https://hub.example.org/w");
  EXPECT_EQ(config->allowed_hubs, std::vector<std::string>{"https://hub.example.org/"});
  auto again = Config::parse(config->to_file_text(), home.file);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *config);
  Config plain;
  EXPECT_EQ(plain.to_file_text().find("allowed_hubs"), std::string::npos);
}

TEST(ConfigRecords, HubAndAgentDefaultsAreWrittenBack) {
  ScopedEnv port("TAVIK_PORT", nullptr);
  Home home(std::string(R"({"machine_id": "m",
      "hubs": [{"url": "https://h"}, ["https://arr"], {"url": "https://n", "computer_use": null}],
      "custom_agents": [{"id": "x", "command": "run-x"}], "computer": {}})"));
  auto config = Config::load();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->hubs.at(0), HubLink::make("https://h"));
  EXPECT_EQ(config->hubs.at(1), HubLink::make("https://arr"));
  EXPECT_EQ(config->hubs.at(2).computer_use, std::nullopt);
  const char* hub_text = R"(    {
      "url": "https://h",
      "token": null,
      "pair_code": null,
      "access": "ask",
      "share_local": true,
      "transport": "ws"
    },)";
  const char* agent_text = R"(    {
      "id": "x",
      "name": null,
      "command": "run-x",
      "args": [],
      "protocol": "acp",
      "env": {}
    }
  ],)";
  std::string text = config->to_file_text();
  EXPECT_NE(text.find(hub_text), std::string::npos) << text;
  EXPECT_NE(text.find(agent_text), std::string::npos) << text;
  EXPECT_EQ(text.find("computer_use"), std::string::npos);
  EXPECT_NE(text.find("\"computer\": {\n    \"blocked_apps\": [],\n    \"allowed_blocked_apps\": []\n  }\n}"),
            std::string::npos);
}
