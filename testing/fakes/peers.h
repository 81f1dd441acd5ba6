// Where the test peers live and how to set them up hermetically: the real CLIs
// from npm (testing/peers, installed by scripts/setup.sh), the fakes built here,
// and the environment and configuration that point a CLI at a FakeModelApi.
#pragma once

#include <string>
#include <vector>

#include "testing/support/support.h"

namespace corvane_testing {

// testing/peers/node_modules/.bin/<name> ("claude", "codex") when installed and
// executable; empty otherwise.
std::string peer_binary(const std::string& name);
// A fake executable built from testing/fakes ("fake-claude", "fake-model-api").
std::string fake_binary(const std::string& name);

// A fresh directory tree for one peer run, removed with everything in it:
// home/ (HOME), tmp/ (TMPDIR), work/ (the working directory), codex-home/.
class PeerDirs {
 public:
  PeerDirs();
  PeerDirs(const PeerDirs&) = delete;
  PeerDirs& operator=(const PeerDirs&) = delete;
  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string tmp() const { return root_ + "/tmp"; }
  std::string work() const { return root_ + "/work"; }
  std::string codex_home() const { return root_ + "/codex-home"; }

 private:
  TempDir dir_;
  std::string root_;
};

// A small environment built from nothing but PATH, so no variable of the
// machine (an agent credential, a proxy) reaches the peer: PATH, HOME, TMPDIR,
// LANG, TERM=dumb.
std::vector<std::string> hermetic_env(const PeerDirs& dirs);

// hermetic_env plus what keeps `claude` offline and pointed at `base_url`
// (ANTHROPIC_BASE_URL, a fake ANTHROPIC_API_KEY, CLAUDE_CONFIG_DIR, the
// non-essential-traffic, telemetry, updater and error-report switches,
// CLAUDE_CODE_TMPDIR, and CLAUDE_CODE_MAX_RETRIES=0).
std::vector<std::string> claude_env(const PeerDirs& dirs, const std::string& base_url);

// The variable that holds the fake key of the codex provider.
inline constexpr const char* kCodexKeyVar = "CORVANE_FAKE_OPENAI_KEY";
// Writes codex-home/config.toml: provider "fake" at `base_url`/v1 over the
// Responses API, no retries, no update check, analytics and plugins off.
void write_codex_config(const PeerDirs& dirs, const std::string& base_url);
// hermetic_env plus CODEX_HOME and the provider key.
std::vector<std::string> codex_env(const PeerDirs& dirs);

}  // namespace corvane_testing
