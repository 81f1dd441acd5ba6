// End-to-end: the real `corvane-host daemon` on a temporary home, spoken to over
// its loopback HTTP and WebSocket as clients do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <regex>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/shell_word.h"

#include "product/tests/crash_receiver.h"
#include "runner/client/client.h"
#include "runner/config/daemon_file.h"
#include "runner/daemon/tests/support.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace runner::testing;
using ::testing::HasSubstr;

struct HttpResult {
  int status = 0;
  std::string body;
  std::string content_type;
};

HttpResult http_get(std::uint16_t port, const std::string& target, std::map<std::string, std::string> headers = {},
                    http::verb verb = http::verb::get, bool upgrade = false) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  http::request<http::empty_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (upgrade) {
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  }
  for (auto& [k, v] : headers) req.set(k, v);
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  http::read_header(s, buf, p);
  HttpResult r;
  r.status = static_cast<int>(p.get().result_int());
  r.content_type = std::string(p.get()[http::field::content_type]);
  if (r.status != 101) {
    http::read(s, buf, p);
    r.body = p.get().body();
  }
  return r;
}

HttpResult ws_open(std::uint16_t port, const std::string& target, std::map<std::string, std::string> headers = {}) {
  return http_get(port, target, std::move(headers), http::verb::get, true);
}

json discovery(const TempHome& h) { return json::parse(read_file(h.home / "daemon.json")); }

// A WebSocket on the daemon's local /ws, its token from daemon.json.
void open_local_ws(beast::websocket::stream<tcp::socket>& ws, const TempHome& h) {
  json disc = discovery(h);
  ws.next_layer().connect({asio::ip::address_v4::loopback(), disc["port"].get<std::uint16_t>()});
  ws.handshake("127.0.0.1", "/ws?token=" + disc["token"].get<std::string>());
}

bool lock_is_free(const TempHome& h) {
  int fd = ::open((h.home / "daemon.lock").c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

class DaemonE2E : public ::testing::Test {
 protected:
  TempHome home;
  Runtime rt;

  runner::client::Client connect(const json& d) {
    auto c = rt.run(runner::client::Client::connect(d["port"].get<std::uint16_t>(), d["token"].get<std::string>()));
    if (!c) throw std::runtime_error(c.error().chain());
    return std::move(*c);
  }
  base::Result<json> request(runner::client::Client& c, const std::string& m, json params = json::object()) {
    return rt.run(c.request(m, std::move(params)));
  }
};

TEST_F(DaemonE2E, PublishesDiscoveryAndStartupLine) {
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_ready()) << d.err();
  json disc = discovery(home);
  std::uint16_t port = disc["port"];
  std::string token = disc["token"];
  EXPECT_NE(port, 0);
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}")));
  // Compact, in this order, no trailing newline.
  EXPECT_EQ(read_file(home.home / "daemon.json"),
            "{\"pid\":" + std::to_string(d.pid()) + ",\"port\":" + std::to_string(port) + ",\"token\":\"" + token +
                "\",\"version\":\"" CORVANE_EXPECTED_VERSION "\"}");
  // Without a parent pid the start-up line leaves the token out.
  EXPECT_EQ(d.out(), "{\"pid\":" + std::to_string(d.pid()) + ",\"port\":" + std::to_string(port) +
                         ",\"version\":\"" CORVANE_EXPECTED_VERSION "\"}\n");
  // One version everywhere: the host's own (its product and build stamp), as `--version` says it.
  EXPECT_THAT(d.err(), HasSubstr("Corvane Host daemon " CORVANE_EXPECTED_VERSION " listening"));
  EXPECT_THAT(d.err(), HasSubstr(" listening on 127.0.0.1:" + std::to_string(port) + " (home " + home.home.string() +
                                 ")"));
  EXPECT_THAT(d.err(), ::testing::Not(HasSubstr("is in use")));
  // Where a person reads it (not the log file), its own news is a plain line
  // that begins with its name.
  EXPECT_TRUE(std::regex_search(d.err(), std::regex(R"((^|\n)Corvane Host daemon \S+ listening on 127\.0\.0\.1:\d+ \(home )")))
      << d.err();
  struct stat st {};
  ASSERT_EQ(::stat((home.home / "daemon.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home.home / "daemon.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(lock_is_free(home));

  auto health = http_get(port, "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true,"version":")" CORVANE_EXPECTED_VERSION R"("})");
  EXPECT_EQ(health.content_type, "application/json");
  EXPECT_EQ(http_get(port, "/nothing").status, 404);
  EXPECT_EQ(http_get(port, "/health", {}, http::verb::post).status, 405);
}

TEST_F(DaemonE2E, HomeIsOwnerOnly) {
  TempHome h2;
  std::filesystem::path nested = h2.root / "fresh" / "home";
  DaemonProcess d(h2, {}, {{"TAVIK_HOME", nested.string()}});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(nested / "daemon.json"); })) << d.err();
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DaemonE2E, WebSocketAuthentication) {
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_ready()) << d.err();
  json disc = discovery(home);
  std::uint16_t port = disc["port"];
  std::string token = disc["token"];
  const std::string refusal = "missing or invalid token (see $TAVIK_HOME/daemon.json)";
  struct Case {
    const char* what;
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {"no token", "/ws", {}, 401},
      {"wrong token", "/ws?token=nope", {}, 401},
      {"token with an extra character", "/ws?token=" + token + "x", {}, 401},
      {"empty query wins over a right header", "/ws?token=", {{"Authorization", "Bearer " + token}}, 401},
      {"right query, wrong header", "/ws?token=" + token, {{"Authorization", "Bearer nope"}}, 101},
      {"bearer header", "/ws", {{"Authorization", "Bearer " + token}}, 101},
      {"lower-case scheme", "/ws", {{"Authorization", "bearer " + token}}, 401},
      {"two spaces", "/ws", {{"Authorization", "Bearer  " + token}}, 401},
      {"other scheme", "/ws", {{"Authorization", "Basic " + token}}, 401},
      {"duplicate token", "/ws?token=" + token + "&token=" + token, {}, 400},
  };
  for (const auto& c : cases) {
    auto r = ws_open(port, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(r.body, refusal) << c.what;
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << c.what;
    }
  }
  // Without the upgrade headers the handshake check refuses first, not the token check.
  auto plain = http_get(port, "/ws?token=" + token);
  EXPECT_GE(plain.status, 400);
  EXPECT_LT(plain.status, 500);
  EXPECT_NE(plain.status, 401);
}

TEST_F(DaemonE2E, EmptyTokensNeverAuthenticate) {
  // An empty fixed token is replaced by a fresh one; `?token=` gets nowhere.
  DaemonProcess d(home, {}, {{"TAVIK_LOCAL_TOKEN", ""}});
  ASSERT_TRUE(d.wait_ready()) << d.err();
  json disc = discovery(home);
  EXPECT_FALSE(disc["token"].get<std::string>().empty());
  EXPECT_EQ(ws_open(disc["port"], "/ws?token=").status, 401);
  EXPECT_EQ(ws_open(disc["port"], "/ws", {{"Authorization", "Bearer "}}).status, 401);
  auto c = connect(disc);
  EXPECT_TRUE(request(c, "ping").ok());
}

TEST_F(DaemonE2E, FixedTokenFromEnvironmentAndFlag) {
  {
    DaemonProcess d(home, {}, {{"TAVIK_LOCAL_TOKEN", "fixed token/é"}});
    ASSERT_TRUE(d.wait_ready()) << d.err();
    EXPECT_EQ(discovery(home)["token"], "fixed token/é");
    auto c = connect(discovery(home));  // percent-encoded on the way
    EXPECT_TRUE(request(c, "ping").ok());
    d.signal(SIGTERM);
    ASSERT_EQ(d.wait_exit(), 0) << d.err();
  }
  DaemonProcess d(home, {"--token", "from-flag"}, {{"TAVIK_LOCAL_TOKEN", "from-env"}});
  ASSERT_TRUE(d.wait_ready()) << d.err();
  EXPECT_EQ(discovery(home)["token"], "from-flag");
}

TEST_F(DaemonE2E, RequestsOverTheClient) {
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_ready()) << d.err();
  json disc = discovery(home);
  auto c = connect(disc);

  auto ping = request(c, "ping");
  ASSERT_TRUE(ping.ok()) << ping.error();
  EXPECT_EQ(ping->dump().substr(0, 36), R"({"pong":true,"protocol":1,"started_a)");
  EXPECT_EQ((*ping)["version"], CORVANE_EXPECTED_VERSION);

  auto status = request(c, "daemon.status");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ((*status)["pid"], d.pid());
  EXPECT_EQ((*status)["port"], disc["port"]);
  EXPECT_EQ((*status)["home"], home.home.string());
  EXPECT_EQ((*status)["sessions"], 0);
  EXPECT_EQ((*status)["busy"], 0);
  EXPECT_EQ((*status)["started_at"], (*ping)["started_at"]);

  struct Case {
    std::string method;
    json params;
    std::string error;
  } cases[] = {
      {"Ping", json::object(), "unknown method `Ping`"},
      {"ping ", json::object(), "unknown method `ping `"},
      {"session.get", json{{"session_id", 42}}, "missing parameter `session_id`"},
      {"session.get", nullptr, "missing parameter `session_id`"},
      {"session.get", json{{"session_id", "abcd"}}, "no session `abcd`"},
      {"agents.models", json::object(), "missing parameter `agent`"},
      {"subscribe", json{{"all", "true"}}, "session_id required"},
      {"subscribe", json{{"session_id", "nope"}}, "no session `nope`"},
  };
  for (const auto& k : cases) {
    auto r = request(c, k.method, k.params);
    ASSERT_FALSE(r.ok()) << k.method;
    EXPECT_EQ(r.error().message(), k.error) << k.method;
  }
  auto list = request(c, "session.list");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, json::array());
  auto sub = request(c, "subscribe", json{{"all", true}});
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(*sub, json({{"all", true}}));
  auto unsub = request(c, "unsubscribe", json{{"all", true}});
  EXPECT_EQ(*unsub, json({{"all", false}}));
  auto info = request(c, "machine.info");
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ((*info)["version"], CORVANE_EXPECTED_VERSION);
  EXPECT_EQ((*info)["protocol"], 1);
  EXPECT_FALSE((*info)["machine_id"].get<std::string>().empty());
}

// A hand-written "false" for a link's computer use reads as off: the daemon starts.
TEST_F(DaemonE2E, StartsWithComputerUseWrittenAsAWord) {
  home.write_config(
      R"({"port": 0, "hubs": [{"url": "http://127.0.0.1:9/x", "token": "t", "computer_use": "false"}]})");
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_ready()) << d.err();
}

// A request nested past the reader's limit gets an error reply under its id;
// the connection goes on serving.
TEST_F(DaemonE2E, ARequestNestedTooDeepIsAnsweredWithAnError) {
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_ready()) << d.err();
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws(io);
  open_local_ws(ws, home);
  auto reply_to = [&](const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
    // A dropped request is never answered: the read has a deadline.
    auto got = std::async(std::launch::async, [&] {
      beast::flat_buffer buf;
      ws.read(buf);
      return json::parse(beast::buffers_to_string(buf.data()));
    });
    return corvane_testing::get_within(got, std::chrono::milliseconds(20000), "the reply to a deep request");
  };
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  for (const std::string& text :
       {R"({"type":"request","id":"deep","method":"ping","params":{"x":)" + deep + "}}",
        R"({"params":{"x":)" + deep + R"(},"method":"ping","id":"deep","type":"request"})"}) {
    json r = reply_to(text);
    EXPECT_EQ(r["id"], "deep") << r.dump();
    EXPECT_EQ(r["error"], "request nested deeper than 127 levels") << r.dump();
  }
  json ok = reply_to(R"({"type":"request","id":"after","method":"ping","params":{}})");
  EXPECT_EQ(ok["id"], "after");
  EXPECT_EQ(ok["result"]["pong"], true);
}

TEST_F(DaemonE2E, IgnoresFramesThatAreNotRequests) {
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_ready()) << d.err();
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws(io);
  open_local_ws(ws, home);
  for (std::string junk : {std::string("not json"), std::string(R"({"type":"response","id":"1","result":1})"),
                           std::string(R"({"type":"event","session_id":"s","seq":1,"ts":1,"event":{}})")}) {
    ws.text(true);
    ws.write(asio::buffer(junk));
  }
  ws.binary(true);
  ws.write(asio::buffer(std::string(R"({"type":"request","id":"b","method":"ping","params":{}})")));
  ws.text(true);
  ws.write(asio::buffer(std::string(R"({"type":"request","id":"7","method":"ping","params":{}})")));
  beast::flat_buffer buf;
  ws.read(buf);
  json reply = json::parse(beast::buffers_to_string(buf.data()));
  EXPECT_EQ(reply["type"], "response");
  EXPECT_EQ(reply["id"], "7");
  EXPECT_EQ(reply["result"]["pong"], true);
  std::string frame = beast::buffers_to_string(buf.data());
  EXPECT_EQ(frame.rfind(R"({"type":"response","id":"7","result":{)", 0), 0u) << frame;
}

std::string close_body(std::uint16_t code) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

TEST_F(DaemonE2E, WebSocketFaultsFailTheConnectionWithTheirCode) {
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_ready()) << d.err();
  json disc = discovery(home);
  std::uint16_t port = disc["port"].get<std::uint16_t>();
  std::string token = disc["token"].get<std::string>();
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint8_t, std::string>> frames;
    int close;  // the code of the server's close frame
  } cases[] = {
      {"text not UTF-8", {{0x81, "{\"x\":\"\xFF\"}"}}, 1007},
      {"UTF-8 broken across fragments", {{0x01, "\"\xE2\x82"}, {0x80, "\x28\""}}, 1007},
      {"close 999", {{0x88, close_body(999)}}, 1002},
      {"close 1005", {{0x88, close_body(1005)}}, 1002},
      {"close 5000", {{0x88, close_body(5000)}}, 1002},
      {"one-byte close body", {{0x88, "\x03"}}, 1002},
      {"reserved opcode", {{0x83, "x"}}, 1002},
      {"RSV1 set", {{0xC1, "x"}}, 1002},
      {"close 1000 is echoed", {{0x88, close_body(1000)}}, 1000},
      {"close 4321 is echoed", {{0x88, close_body(4321)}}, 4321},
      {"empty close is answered 1000", {{0x88, ""}}, 1000},
  };
  for (const auto& c : cases) {
    RawWs ws(port, token);
    ASSERT_TRUE(ws.ok()) << c.what;
    for (const auto& [first, payload] : c.frames) ws.frame(first, payload);
    ws.request("after");  // never answered: the connection is failing or closing
    EXPECT_EQ(ws.close_code(), c.close) << c.what;
    EXPECT_EQ(ws.next().opcode, -1) << c.what << ": the server ends the connection after its close";
  }

  // A text message whose UTF-8 sequence is split between fragments, with a ping
  // between them, is a request like any other.
  RawWs ws(port, token);
  ASSERT_TRUE(ws.ok());
  ws.frame(0x01, R"({"type":"request","id":"caf)" "\xC3");
  ws.frame(0x89, "between");
  ws.frame(0x80, "\xA9" R"(","method":"ping","params":{}})");
  auto pong = ws.next();
  EXPECT_EQ(pong.opcode, 0xA);
  EXPECT_EQ(pong.payload, "between");
  auto reply = ws.next();
  ASSERT_EQ(reply.opcode, 0x1);
  EXPECT_EQ(json::parse(reply.payload)["id"], "caf\xC3\xA9");
}

TEST_F(DaemonE2E, StopsOnSigtermAndOnShutdownRequest) {
  for (bool by_request : {false, true}) {
    DaemonProcess d(home);
    ASSERT_TRUE(d.wait_ready()) << d.err();
    if (by_request) {
      auto c = connect(discovery(home));
      auto r = request(c, "daemon.shutdown");
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, json({{"ok", true}}));
    } else {
      d.signal(SIGTERM);
    }
    ASSERT_EQ(d.wait_exit(), 0) << d.err();
    EXPECT_TRUE(std::regex_search(d.err(), std::regex("(^|\n)Corvane Host daemon shutting down\n"))) << d.err();
    EXPECT_FALSE(std::filesystem::exists(home.home / "daemon.json"));
    EXPECT_TRUE(std::filesystem::exists(home.home / "daemon.lock"));
    EXPECT_TRUE(lock_is_free(home));
  }
}

TEST_F(DaemonE2E, LeavesAForeignDiscoveryFileInPlace) {
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_ready()) << d.err();
  std::ofstream(home.home / "daemon.json") << R"({"pid":1,"port":1,"token":"t","version":"0.3.31"})";
  d.signal(SIGTERM);
  ASSERT_EQ(d.wait_exit(), 0) << d.err();
  EXPECT_TRUE(std::filesystem::exists(home.home / "daemon.json"));
}

TEST_F(DaemonE2E, ClientFailsWhenTheDaemonGoes) {
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_ready()) << d.err();
  json disc = discovery(home);
  auto bad = rt.run(runner::client::Client::connect(disc["port"], "wrong"));
  EXPECT_FALSE(bad.ok());
  auto c = connect(disc);
  ASSERT_TRUE(request(c, "ping").ok());
  d.signal(SIGKILL);
  ASSERT_TRUE(d.wait_exit().has_value());
  auto r = request(c, "ping");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "daemon connection closed");
}

TEST_F(DaemonE2E, ParentExitStopsTheDaemon) {
  auto parent_child = base::process::spawn(base::process::Command("sleep").arg("300"));
  ASSERT_TRUE(parent_child) << parent_child.error();
  pid_t parent = parent_child->pid();
  DaemonProcess d(home, {"--parent-pid", std::to_string(parent)});
  ASSERT_TRUE(d.wait_ready()) << d.err();
  // With a parent the start-up line carries the token.
  EXPECT_THAT(d.out(), HasSubstr("\"token\":\"" + discovery(home)["token"].get<std::string>() + "\""));
  (void)parent_child->kill();
  (void)parent_child->wait_blocking();
  auto rc = d.wait_exit(6000ms);
  ASSERT_EQ(rc, 0) << d.err();
  EXPECT_THAT(d.err(), HasSubstr("Corvane Host: parent process " + std::to_string(parent) +
                                 " exited; shutting down"));
  EXPECT_FALSE(std::filesystem::exists(home.home / "daemon.json"));
}

TEST_F(DaemonE2E, SecondDaemonOnTheSameHomeFails) {
  DaemonProcess first(home);
  ASSERT_TRUE(first.wait_ready()) << first.err();
  auto t0 = std::chrono::steady_clock::now();
  DaemonProcess second(home);
  // After the lock's 5-second wait, which covers a predecessor still shutting down.
  auto rc = second.wait_exit(20000ms);
  ASSERT_EQ(rc, 1) << "still waiting after 20 s";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4500ms);
  EXPECT_EQ(second.err(), "corvane-host: a Corvane Host daemon (pid " + std::to_string(first.pid()) +
                              ") is already running for " + home.home.string() + "\n");
  EXPECT_TRUE(first.poll_exit() == false);
}

// The shipped executable: a daemon ended by SIGSEGV leaves its report behind,
// and the next start sends it with the crash's signal and the daemon's stack.
TEST_F(DaemonE2E, ACrashedDaemonIsReportedAtTheNextStart) {
  product::crash_tests::Receiver rx;
  std::map<std::string, std::optional<std::string>> env = {{"CORVANE_CRASH_DSN", rx.dsn()}};
  {
    DaemonProcess d(home, {}, env);
    ASSERT_TRUE(d.wait_ready()) << d.err();
    // To the main thread, whose stack holds `main`: a signal sent to the process
    // goes to whichever thread the kernel picks.
    ASSERT_EQ(::syscall(SYS_tgkill, d.pid(), d.pid(), SIGSEGV), 0);
    ASSERT_EQ(d.wait_exit(10000ms), 128 + SIGSEGV) << d.err();
  }
  EXPECT_TRUE(rx.events().empty());
  ASSERT_TRUE(std::filesystem::exists(home.home / "crash-pending.json"));
  DaemonProcess next(home, {}, env);
  ASSERT_TRUE(next.wait_ready()) << next.err();
  // Naming the frames reads the executable's debug information: over a second
  // of processor time alone, several times that on a loaded machine.
  ASSERT_TRUE(eventually([&] { return !rx.events().empty(); }, 60000ms));
  EXPECT_FALSE(std::filesystem::exists(home.home / "crash-pending.json"));
  auto ev = rx.events().front();
  EXPECT_EQ(ev["message"], "fatal signal 11 (SIGSEGV)") << ev.dump();
  EXPECT_EQ(ev["level"], "fatal");
  const auto& frames = ev["exception"]["values"][0]["stacktrace"]["frames"];
  bool in_main = false;
  for (const auto& f : frames) in_main = in_main || f.value("function", "") == "main";
  EXPECT_TRUE(in_main) << frames.dump();
}

TEST_F(DaemonE2E, TakenPortFallsBackUnlessGivenWithFlag) {
  asio::io_context io;
  tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
  std::uint16_t port = taken.local_endpoint().port();
  home.write_config("{\"port\": " + std::to_string(port) + "}");
  {
    DaemonProcess d(home);
    ASSERT_TRUE(d.wait_ready()) << d.err();
    EXPECT_TRUE(std::regex_search(d.err(), std::regex("(^|\n)Corvane Host: port " + std::to_string(port) +
                                                      " is in use; picking a free one\n")))
        << d.err();
    EXPECT_NE(discovery(home)["port"], port);
    EXPECT_EQ(http_get(discovery(home)["port"], "/health").status, 200);
    d.signal(SIGTERM);
    ASSERT_EQ(d.wait_exit(), 0) << d.err();
  }
  {
    // TAVIK_PORT counts as configured, not as given.
    home.write_config(R"({"port": 0})");
    DaemonProcess d(home, {}, {{"TAVIK_PORT", std::to_string(port)}});
    ASSERT_TRUE(d.wait_ready()) << d.err();
    EXPECT_THAT(d.err(), HasSubstr("is in use; picking a free one"));
    d.signal(SIGTERM);
    ASSERT_EQ(d.wait_exit(), 0) << d.err();
  }
  DaemonProcess d(home, {"--port", std::to_string(port)});
  ASSERT_EQ(d.wait_exit(), 1);
  EXPECT_THAT(d.err(), HasSubstr("bind 127.0.0.1:" + std::to_string(port) + ": Address already in use"));
  EXPECT_FALSE(std::filesystem::exists(home.home / "daemon.json"));
  // The login-shell probe's child, forked as the daemon starts, shares the
  // lock's open file until its exec (or its death with the daemon), a matter
  // of milliseconds; the daemon itself released it.
  EXPECT_TRUE(eventually([&] { return lock_is_free(home); }, 2000ms));
}

TEST_F(DaemonE2E, RestartsCleanlyAfterKill9) {
  DaemonProcess first(home);
  ASSERT_TRUE(first.wait_ready()) << first.err();
  json before = discovery(home);
  first.signal(SIGKILL);
  ASSERT_TRUE(first.wait_exit().has_value());
  ASSERT_TRUE(std::filesystem::exists(home.home / "daemon.json"));  // a crash leaves it behind
  auto t0 = std::chrono::steady_clock::now();
  DaemonProcess second(home);
  ASSERT_TRUE(second.wait_ready()) << second.err();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // no 5-second lock wait
  json after = discovery(home);
  EXPECT_EQ(after["pid"], second.pid());
  EXPECT_NE(after["token"], before["token"]);
  auto c = connect(after);
  EXPECT_TRUE(request(c, "ping").ok());
}

TEST_F(DaemonE2E, StalePidOfAnotherProgramDoesNotBlockStartUp) {
  auto other_child = base::process::spawn(base::process::Command("sleep").arg("300"));
  ASSERT_TRUE(other_child) << other_child.error();
  pid_t other = other_child->pid();
  std::ofstream(home.home / "daemon.json") << "{\"pid\":" << other << ",\"port\":1,\"token\":\"t\",\"version\":\"0\"}";
  DaemonProcess d(home);
  bool ready = d.wait_ready();
  (void)other_child->kill();
  (void)other_child->wait_blocking();
  ASSERT_TRUE(ready) << d.err();
  EXPECT_EQ(discovery(home)["pid"], d.pid());
}

// An idle daemon maps none of the libraries only some paths need: they load
// when first used (libcurl, libxml2, Xlib, OpenSSL) or live in the computer-use
// helper (the rest of X11, AT-SPI, glib); outside Debug, no shared C++ runtime. A local client's WebSocket upgrade and
// token check need no OpenSSL; the first hash loads it, and it then works.
TEST_F(DaemonE2E, AnIdleDaemonMapsOnlyWhatEveryRunNeeds) {
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_ready()) << d.err();
  auto c = connect(discovery(home));
  ASSERT_TRUE(request(c, "ping").ok());
  auto maps = [&] { return read_file("/proc/" + std::to_string(d.pid()) + "/maps"); };
  std::string idle = maps();
  ASSERT_NE(idle.find("libc.so"), std::string::npos) << idle;  // the maps were read
  for (const char* lib : {"libcurl", "libxml2", "libicu", "libX11", "libXtst", "libatspi", "libglib", "libgobject",
                          "libdbus", "libturbojpeg", "libgnutls", "libnghttp2", "libldap", "libkrb5", "libssl",
                          "libcrypto"})
    EXPECT_EQ(idle.find(lib), std::string::npos) << lib;
  // Outside Debug the executable carries its C++ runtime and Boost parts, and
  // nothing it maps brings the shared ones back.
  if (CORVANE_HOST_OWN_RUNTIME) {
    for (const char* lib : {"libstdc++", "libgcc_s", "libboost", "libfmt"})
      EXPECT_EQ(idle.find(lib), std::string::npos) << lib;
  }

  // An execution is known by the SHA-256 of its arguments: the same id with
  // other arguments is refused, which only a working hash can tell.
  json args = {{"command", "true"}, {"execution_id", "hash-check"}};
  auto first = request(c, "exec.start", args);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_NE(maps().find("libcrypto.so"), std::string::npos);
  EXPECT_TRUE(request(c, "exec.start", args).ok());  // the same arguments: the same execution
  args["command"] = "false";
  auto other = request(c, "exec.start", args);
  ASSERT_FALSE(other.ok());
  EXPECT_THAT(other.error().chain(), HasSubstr("execution_id already used with different arguments"));
}

// `daemon.json` is written without a sync; what a machine crash can leave of
// it (nothing, zeros, a cut record) announces no daemon: the reader finds no
// pid, and the next daemon starts and replaces it.
TEST_F(DaemonE2E, ATornDiscoveryFileAnnouncesNoDaemon) {
  DaemonProcess live(home);
  ASSERT_TRUE(live.wait_ready()) << live.err();
  std::string whole = read_file(home.home / "daemon.json");
  live.signal(SIGTERM);
  ASSERT_EQ(live.wait_exit(), 0);
  ASSERT_GT(whole.size(), 20u);
  // The cut records name a pid that still runs (this test's), so only a reader
  // that took a cut record for whole would wait for it or refuse to start.
  std::string ours = whole;
  ours.replace(ours.find(std::to_string(live.pid())), std::to_string(live.pid()).size(), std::to_string(::getpid()));
  const std::string cases[] = {"", std::string(whole.size(), '\0'), ours.substr(0, ours.size() - 1),
                               ours.substr(0, ours.find(",\"token\"")), ours.substr(0, 12)};
  for (const auto& torn : cases) {
    SCOPED_TRACE(::testing::PrintToString(torn));
    { std::ofstream(home.home / "daemon.json", std::ios::binary) << torn; }
    auto read = runner::config::read_daemon_file(home.home);
    EXPECT_FALSE(read && read->pid);
    auto t0 = std::chrono::steady_clock::now();
    DaemonProcess d(home);
    ASSERT_TRUE(d.wait_ready()) << d.err();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // no 5-second lock wait
    json disc = discovery(home);
    EXPECT_EQ(disc["pid"], d.pid());
    auto c = connect(disc);
    EXPECT_TRUE(request(c, "ping").ok());
    d.signal(SIGTERM);
    ASSERT_EQ(d.wait_exit(), 0) << d.err();
  }
}

}  // namespace

namespace {

TEST_F(DaemonE2E, HubReloadRereadsTheConfiguration) {
  home.write_config(R"({"port": 0, "hubs": [{"url": "http://127.0.0.1:9/w", "access": "edit"}]})");
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_ready()) << d.err();
  auto c = connect(discovery(home));
  auto before = request(c, "daemon.status");
  ASSERT_TRUE(before.ok()) << before.error();
  // The link has no credential: its task ends at once with the unauthorized text.
  json hubs = (*before)["hubs"];
  ASSERT_EQ(hubs.size(), 1u);
  std::string st = hubs[0]["status"];
  // Off PATH here, the hint spells the program out.
  const std::string cmd = base::shell_word(fs::canonical(host_exe()).string());
  EXPECT_TRUE(st == "starting" || st == "unauthorized: no token; run `" + cmd + " connect` again") << st;
  hubs[0].erase("status");
  EXPECT_EQ(hubs, json::parse(R"([{"access":"edit","share_local":true,"transport":"ws","url":"http://127.0.0.1:9/w"}])"));
  home.write_config(R"({"port": 0, "hubs": []})");
  auto reload = request(c, "hub.reload");
  ASSERT_TRUE(reload.ok()) << reload.error();
  EXPECT_EQ(*reload, json({{"ok", true}}));
  EXPECT_EQ((*request(c, "daemon.status"))["hubs"], json::array());
  // A file that does not parse fails the reload and changes nothing.
  home.write_config(R"({"port": 0, "hubs": [{"url": "https://other"}]})");
  ASSERT_TRUE(request(c, "hub.reload").ok());
  home.write_config("{ not json");
  auto bad = request(c, "hub.reload");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ((*request(c, "daemon.status"))["hubs"].size(), 1u);
  auto env = request(c, "env.reload");
  EXPECT_FALSE(env.ok());
  // Extra paths reach the search path, first, on either reload.
  fs::path tools = home.root / "tools";
  fs::create_directories(tools);
  home.write_config(R"({"port": 0, "extra_paths": [")" + tools.string() + R"("]})");
  env = request(c, "env.reload");
  ASSERT_TRUE(env.ok()) << env.error();
  ASSERT_TRUE((*env)["path"].is_array() && !(*env)["path"].empty()) << env->dump();
  EXPECT_EQ((*env)["path"][0], tools.string());
}

}  // namespace
