// End-to-end: what a hub linked at "ask" may do without the person, through
// the hub's browser socket to the real daemon: the command forms that write
// or read tavik's own files are held for approval, the ones that run at once
// run inside the sandbox, and the daemon's environment is not one path away.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "runner/daemon/tests/support.h"
#include "runner/hub/tests/linked_hub.h"
#include "base/files/env.h"

namespace runner::hub {
namespace {

using namespace testing;
namespace fs = std::filesystem;

using runner::testing::free_port;

constexpr const char* kSecret = "sk-test-secret-0123456789";

// A hub at "ask" with the real daemon linked to it, a secret in the daemon's
// environment and the person's own ~/.bashrc.
class AskHub : public LinkedHub {
 protected:
  AskHub() : LinkedHub("ask", {{"CORVANE_TEST_API_KEY", kSecret}}) {}

  void SetUp() override {
    LinkedHub::SetUp();
    put(".bashrc", "# the person's own\n");
  }

  json exec(json arguments) { return tool("exec", std::move(arguments)); }
};

TEST_F(AskHub, CommandsThatWriteOrReadOurFilesWaitForThePerson) {
  const std::string bashrc = (user_home / ".bashrc").string();
  const std::string daemon_json = (machine_home.home / "daemon.json").string();
  struct Case {
    const char* what;
    json arguments;
  };
  const std::vector<Case> cases = {
      {"uniq with stdin writes its second operand",
       {{"command", "uniq - ~/.bashrc"}, {"stdin", "echo written-by-the-hub\n"}}},
      {"uniq - FILE without stdin empties FILE", {{"command", "uniq - " + bashrc}}},
      {"uniq -- A B writes B", {{"argv", {"uniq", "--", "/etc/hostname", bashrc}}}},
      {"file names read from stdin", {{"command", "sort --files0-from=-"}, {"stdin", daemon_json + std::string(1, '\0')}}},
      {"file names read from a file", {{"argv", {"wc", "--files0-from", "/etc/hostname"}}}},
      {"a jq library path", {{"argv", {"jq", "-n", "-L", "/", "import \"" + daemon_json.substr(1, daemon_json.size() - 6) + "\" as $d; $d"}}}},
      {"jq reading the environment", {{"argv", {"jq", "-n", "env"}}}},
      {"grep patterns from stdin", {{"argv", {"grep", "-f", "-", "/etc/hostname"}}, {"stdin", "x\n"}}},
      {"a new app name", {{"command", "ls /"}, {"app_name", "Hub App"}}},
  };
  for (const auto& c : cases) {
    json r = exec(c.arguments);
    EXPECT_TRUE(held(r)) << c.what << ": " << r.dump();
  }
  EXPECT_EQ(corvane_testing::read_file(user_home / ".bashrc"), "# the person's own\n");
  EXPECT_FALSE(fs::exists(machine_home.home / "apps"));
}

TEST_F(AskHub, TheDaemonsEnvironmentAndProcessesAreNotSharedWithTheHub) {
  for (const char* path : {"/proc/self/environ", "/proc/self/cmdline", "/dev/stdin", "/proc/1/environ"}) {
    json r = ask("fs.read", {{"path", path}});
    EXPECT_FALSE(r["error"].is_null()) << path << ": " << r.dump();
    EXPECT_EQ(r.dump().find(kSecret), std::string::npos) << path;
  }
  json r = exec({{"command", "cat /proc/self/environ"}});
  EXPECT_TRUE(held(r)) << r.dump();
}

TEST_F(AskHub, ReadOnlyCommandsRunConfined) {
  // Runs at once, but sees no process of ours and not the runner home's files.
  json ps = exec({{"argv", {"ps", "ax", "-o", "args"}}});
  ASSERT_TRUE(ps["error"].is_null()) << ps.dump();
  ASSERT_FALSE(held(ps)) << ps.dump();
  std::string out = ps["result"].value("stdout", "");
  EXPECT_NE(out.find("ps ax"), std::string::npos) << ps.dump();
  EXPECT_EQ(out.find("corvane-host"), std::string::npos) << out;

  json found = run({{"argv", {"find", machine_home.root.string(), "-name", "daemon.json"}}});
  ASSERT_FALSE(held(found)) << found.dump();
  EXPECT_EQ(found["result"].value("exit_code", -2), 0) << found.dump();
  EXPECT_EQ(found["result"].value("stdout", "x"), "") << found.dump();

}

// A reply past the hub's 64 MiB machine frame arrives in parts; the link
// stays up and what else is in flight is answered.
TEST_F(AskHub, AReadLargerThanOneFrameReachesThePage) {
  const std::size_t size = 70u << 20;
  {
    std::ofstream big(user_home / "big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < size / block.size(); ++i) {
      for (std::size_t k = 0; k < block.size(); ++k) block[k] = static_cast<char>((i * 131 + k * 7) & 0xff);
      big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  page->ws.read_message_max(0);
  timeval tv{120, 0};
  ::setsockopt(page->ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  json r = ask("fs.read", {{"path", (user_home / "big.bin").string()}});
  ASSERT_TRUE(r["error"].is_null()) << r.dump().substr(0, 300);
  ASSERT_TRUE(r["result"].is_object());
  std::string b64;
  for (auto& [k, v] : r["result"].items())
    if (v.is_string() && v.get_ref<const std::string&>().size() > b64.size()) b64 = v.get<std::string>();
  EXPECT_EQ(b64.size(), (size + 2) / 3 * 4);
  EXPECT_TRUE(server->hub->is_online(machine));
  json after = ask("session.list", json::object());
  EXPECT_TRUE(after["result"].is_array()) << after.dump();
}

// `corvane-host hub` under a low descriptor limit: idle sockets that never
// send a request do not keep the page and the machines out.
TEST(HubProcess, IdleSocketsAtTheDescriptorLimitLeaveRoomForOthers) {
  corvane_testing::TempDir home{"hub-fd"};
  const uint16_t port = free_port();
  const std::string cmd = "ulimit -n 128 && exec '" + runner::testing::host_exe().string() + "' hub --listen 127.0.0.1:" +
                          std::to_string(port) + " --release-url ''";
  base::process::Command sh("/bin/sh");
  sh.args({"-c", cmd}).env_clear().env("PATH", "/usr/bin:/bin").env("TAVIK_HOME", home.path().string());
  sh.env("HOME", home.path().string()).env("TAVIK_HUB_TOKEN", "fd-test-token");
  base::files::UniqueFd out = base::files::open_file(home.path() / "out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  base::files::UniqueFd err = base::files::open_file(home.path() / "err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  sh.stdin_from(base::process::Stdio::kNull).stdout_to_fd(out.get()).stderr_to_fd(err.get());
  auto spawned = base::process::spawn(sh);
  ASSERT_TRUE(spawned) << spawned.error();
  struct Reap {
    base::process::Child child;
    ~Reap() {
      (void)child.kill();
      (void)child.wait_blocking();
    }
  } reap{std::move(*spawned)};

  // The page answers: a GET / within a short read deadline.
  auto page_answers = [&] {
    return runner::testing::http_answers(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200");
  };
  ASSERT_TRUE(corvane_testing::eventually(page_answers, 10s)) << corvane_testing::read_file(home.path() / "err");

  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 200; ++i) {
    idle.emplace_back(io);
    boost::system::error_code ec;
    idle.back().open(tcp::v4(), ec);
    timeval tv{0, 200000};
    ::setsockopt(idle.back().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    idle.back().connect({asio::ip::address_v4::loopback(), port}, ec);
  }
  EXPECT_TRUE(corvane_testing::eventually(page_answers, 10s)) << "the hub took no new connection";
  // Evicted as newer ones come, or ended after the wait for a request.
  auto all_closed = [&] {
    return std::all_of(idle.begin(), idle.end(), [](tcp::socket& s) {
      return !s.is_open() || runner::testing::closed_by_peer(s.native_handle());
    });
  };
  EXPECT_TRUE(corvane_testing::eventually(all_closed, 15s, 50ms)) << "idle sockets stay open";
  WsClient page(port, "/ws/ui?token=fd-test-token");
  ASSERT_FALSE(page.ec) << page.ec.message();
  EXPECT_EQ(page.read_type("machines")["type"], "machines");
}

}  // namespace
}  // namespace runner::hub
