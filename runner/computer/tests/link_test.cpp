// The daemon's side of computer use, in process: the stop set, the helper
// deadline and the blocked apps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "runner/brand/brand.h"
#include "runner/machine/computer.h"

namespace runner::machine::computer {
namespace {

using nlohmann::json;

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&out, a = std::move(aw)]() mutable -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); },
      boost::asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

class StopSet : public ::testing::Test {
 protected:
  base::Result<json> stop(const config::Origin& o, const std::string& session) {
    return run(io_, c_->method("computer.stop", {{"session", session}}, cfg_, o));
  }
  // A stopped conversation is refused before anything else is looked at.
  bool stopped(const config::Origin& o, const std::string& session) {
    config::Call call;
    call.name = "computer_click";
    call.arguments = json::object();
    call.session = session;
    approvals::Approvals ap(base::Clock::system());
    auto r = run(io_, c_->call(call, Gate{}, cfg_, o, ap));
    return !r && r.error().message().rfind("stopped_by_user", 0) == 0;
  }
  boost::asio::io_context io_;
  std::shared_ptr<ComputerTools> c_ = make_computer();
  config::Config cfg_;
};

TEST_F(StopSet, AFullSetNeverLiftsAnotherCallersStops) {
  auto hub = config::Origin::hub("https://hub.example", false);
  auto local = config::Origin::local();
  ASSERT_TRUE(stop(local, "mine"));
  for (std::size_t i = 0; i + 1 < kMaxStoppedPairs; ++i) ASSERT_TRUE(stop(hub, "h" + std::to_string(i)));
  // Full: the hub's next stop makes room among its own, oldest first.
  ASSERT_TRUE(stop(hub, "newest"));
  EXPECT_FALSE(stopped(hub, "h0"));
  EXPECT_TRUE(stopped(hub, "h1"));
  EXPECT_TRUE(stopped(hub, "newest"));
  EXPECT_TRUE(stopped(local, "mine")) << "another caller's stop survives";
  // A caller with no stop of its own to give up is refused, nothing lifted.
  auto other = config::Origin::hub("https://other.example", false);
  auto refused = stop(other, "x");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("reset one first"));
  EXPECT_TRUE(stopped(local, "mine"));
  EXPECT_TRUE(stopped(hub, "h1"));
  // A reset lifts exactly its own pair.
  ASSERT_TRUE(run(io_, c_->method("computer.reset", {{"session", "mine"}}, cfg_, local)));
  EXPECT_FALSE(stopped(local, "mine"));
}

TEST(HelperDeadline, CoversEveryWaitARequestMayDeclare) {
  json seven = json::array();
  for (int i = 0; i < 7; ++i) seven.push_back({{"tool", "computer_wait"}, {"args", {{"ms", 10000}}}});
  json steps = {{"op", "tool"}, {"tool", "computer_steps"}, {"args", {{"steps", seven}}}};
  // 70 s of declared waits, up to 7 person waits of 6 s, and the pauses.
  EXPECT_GE(helper_deadline_secs(steps), 60 + 70 + 7 * 6);
  EXPECT_EQ(helper_deadline_secs({{"op", "list_apps"}}), 60);
  json huge = steps;
  huge["args"]["steps"][0]["args"]["ms"] = 1e12;
  EXPECT_LE(helper_deadline_secs(huge), helper_deadline_secs(steps)) << "a wait counts at most its 10 s";
}

TEST(Blocked, BuiltInListAndTheSettings) {
  config::Config cfg;
  EXPECT_TRUE(blocked(cfg, "ORG.GNOME.TERMINAL.DESKTOP"));
  EXPECT_TRUE(blocked(cfg, "jetbrains-idea-ce.desktop"));
  EXPECT_FALSE(blocked(cfg, "com.example.notes"));
  cfg.computer.allowed_blocked_apps = {"org.gnome.Terminal.desktop"};
  EXPECT_FALSE(blocked(cfg, "org.gnome.Terminal.desktop"));
  cfg.computer.blocked_apps = {"org.gnome.Terminal.desktop"};
  EXPECT_TRUE(blocked(cfg, "org.gnome.Terminal.desktop"));
  cfg.computer = {};
  cfg.computer.blocked_apps = {"*"};
  EXPECT_TRUE(blocked(cfg, "com.example.notes"));
}

TEST(Blocked, LinuxTerminalsPasswordManagersAndSettingsByEntryExecutableOrCopy) {
  config::Config cfg;
  for (const char* id : {"org.gnome.Terminal.desktop", "xterm", "xterm:4242", "konsole", "code.desktop",
                         "jetbrains-idea.desktop", "org.keepassxc.KeePassXC.desktop", "gnome-control-center"})
    EXPECT_TRUE(blocked(cfg, id)) << id;
  for (const char* id : {"python3.11", "python3.11:4242", "org.gnome.gedit.desktop", "xterm:x"})
    EXPECT_FALSE(blocked(cfg, id)) << id;
  // The prompts for a password, the settings, the polkit agents and the locker
  // of the common desktops, as the computer layer names them.
  for (const char* id : {"gcr-prompter.desktop", "pinentry-gnome3", "pinentry-qt:77", "ssh-askpass-gnome",
                         "ksshaskpass", "polkit-gnome-authentication-agent-1", "lxpolkit", "xfce4-settings-manager",
                         "org.kde.systemsettings.desktop", "xscreensaver", "light-locker", "qterminal-drop.desktop",
                         "guake", "org.kde.yakuake.desktop", "cursor.desktop", "org.kde.kwalletmanager.desktop"})
    EXPECT_TRUE(blocked(cfg, id)) << id;
  // A macOS bundle id is no name an app has here.
  for (const char* id : {"com.apple.Terminal", "com.apple.keychainaccess", "com.apple.systempreferences"})
    EXPECT_FALSE(blocked(cfg, id)) << id;
  cfg.computer.allowed_blocked_apps = {"xterm"};
  EXPECT_FALSE(blocked(cfg, "xterm:4242")) << "allowing the program allows each copy";
}

// Run by ctest in a process of its own: the brand is installed once a process.
TEST(Blocked, OurOwnAppsByTheirIdsAndTheirDesktopEntries) {
  brand::Brand b = brand::Brand::default_brand();
  b.own_bundle_ids = {"app.example.desktop"};
  ASSERT_TRUE(brand::set(b).ok()) << "the brand was installed before this test";
  config::Config cfg;
  for (const char* id : {"app.example.desktop", "app.example.desktop.desktop", "APP.EXAMPLE.DESKTOP.DESKTOP"})
    EXPECT_TRUE(blocked(cfg, id)) << id;
  EXPECT_FALSE(blocked(cfg, "app.example.desktop.other"));
}

TEST(Definitions, ElevenToolsWithTheirSchemas) {
  json d = definitions();
  ASSERT_EQ(d.size(), 11u);
  std::vector<std::string> names;
  for (const auto& t : d) names.push_back(t["name"]);
  EXPECT_EQ(names, tool_names());
  EXPECT_TRUE(d[0]["properties"].empty());
  EXPECT_FALSE(d[6]["properties"].contains("foreground")) << "drag always moves the real pointer";
  EXPECT_TRUE(d[2]["properties"].contains("foreground"));
  EXPECT_FALSE(is_tool("computer_wait"));
  EXPECT_FALSE(is_tool("Computer_click"));
}

}  // namespace
}  // namespace runner::machine::computer
