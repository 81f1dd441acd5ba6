// The built executable in its helper mode, against the scripted desktop,
// driven through its standard input and output.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/support/support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

fs::path exe() {
  const char* b = std::getenv("CORVANE_BUILD_DIR");
  return fs::path(b ? b : ".") / "host" / "corvane-host";
}

const char* kScript = R"({
  "apps": [{"pid": 101, "bundle_id": "com.example.notes", "names": ["Notes"]}],
  "windows": [{"owner_pid": 101, "number": 11, "owner_name": "Notes", "bounds": [0, 0, 800, 600]}],
  "ax_windows": {"101": [1]},
  "elements": {"1": {"role": "AXWindow", "title": "Doc", "frame": [0, 0, 800, 600], "window_number": 11}}
})";

class HelperProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "desk.json") << kScript;
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.push_back(*e);
    env_s.push_back("TAVIK_COMPUTER_FAKE=" + (dir_.path() / "desk.json").string());
    env_s.push_back("TAVIK_HOME=" + (dir_.path() / "home").string());
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = exe().string(), mode = "__computer";
    char* argv[] = {prog.data(), mode.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  void TearDown() override {
    if (to_ >= 0) ::close(to_);
    ::close(from_);
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void send(const std::string& s) { ASSERT_EQ(::write(to_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void close_input() {
    ::close(to_);
    to_ = -1;
  }
  // Everything the helper writes until it closes its output, within 20 s.
  std::vector<json> replies_until_eof() {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        ADD_FAILURE() << "the helper did not close its output";
        break;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<json> out;
    std::size_t s = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i] == '\n') {
        out.push_back(json::parse(all.substr(s, i - s)));
        s = i + 1;
      }
    EXPECT_EQ(s, all.size()) << "a reply without its line end";
    return out;
  }
  int exit_code() {
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  corvane_testing::TempDir dir_{"computer-helper"};
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

TEST_F(HelperProcess, AnswersEveryLineInOrderAndEndsWithItsInput) {
  // CR LF, blank lines, a bad line, a value that is no object, and requests
  // still queued when the input closes.
  send("{\"op\":\"list_apps\",\"id\":1}\r\n");
  send("\n   \r\n");
  send("{not json\n");
  send("42\n");
  send("{\"op\":\"resolve\",\"args\":{\"app\":\"notes\"},\"id\":\"b\"}\n");
  send("{\"op\":\"tool\",\"tool\":\"computer_get_state\",\"args\":{\"app\":\"com.example.notes\",\"screenshot\":false},\"id\":3}\n");
  send("{\"op\":\"permissions\"}");  // last line without its line end
  close_input();
  auto r = replies_until_eof();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0]["id"], 1);
  EXPECT_EQ(r[0]["result"]["apps"][0]["bundle_id"], "com.example.notes");
  EXPECT_EQ(r[1]["id"], nullptr);
  EXPECT_EQ(r[1]["ok"], false);
  EXPECT_THAT(r[1]["error"].get<std::string>(), ::testing::StartsWith("bad request: "));
  EXPECT_EQ(r[2], (json{{"error", "unknown op ``"}, {"id", nullptr}, {"ok", false}}));
  EXPECT_EQ(r[3]["id"], "b");
  EXPECT_EQ(r[3]["result"], (json{{"bundle_id", "com.example.notes"}, {"name", "Notes"}, {"running", true}}));
  EXPECT_EQ(r[4]["id"], 3);
  EXPECT_EQ(r[4]["result"]["tree"], "window \"Doc\" [1]\n");
  EXPECT_EQ(r[5]["result"], (json{{"accessibility", "granted"}, {"screen_recording", "granted"}}));
  EXPECT_EQ(exit_code(), 0);
}

}  // namespace
