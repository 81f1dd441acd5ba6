#include "testing/fakes/peers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace corvane_testing {
namespace fs = std::filesystem;

namespace {

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string peers_dir() {
  if (const char* src = std::getenv("CORVANE_SOURCE_DIR"); src && *src) return std::string(src) + "/testing/peers";
  return CORVANE_PEERS_DIR;
}

}  // namespace

static bool is_elf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  return in && std::string(magic, 4) == "\x7f" "ELF";
}

std::string peer_binary(const std::string& name) {
  const std::string modules = peers_dir() + "/node_modules";
  std::string path = modules + "/.bin/" + name;
  if (name == "claude" && executable(path) && !is_elf(path)) {
    // The wrapper's placeholder stays when npm skipped its install script; the
    // platform package holds the real binary.
    for (const char* platform : {"linux-x64", "linux-arm64"}) {
      std::string native = modules + "/@anthropic-ai/claude-code-" + platform + "/claude";
      if (executable(native) && is_elf(native)) return native;
    }
    return {};
  }
  return executable(path) ? path : std::string();
}

std::string fake_binary(const std::string& name) {
  if (const char* build = std::getenv("CORVANE_BUILD_DIR"); build && *build) {
    std::string path = std::string(build) + "/testing/fakes/" + name;
    if (executable(path)) return path;
  }
  return std::string(CORVANE_FAKES_BIN_DIR) + "/" + name;
}

PeerDirs::PeerDirs() : dir_("corvane-peer"), root_(dir_.path().string()) {
  for (const char* sub : {"home", "tmp", "work", "codex-home"}) fs::create_directories(root_ + "/" + sub);
}

std::vector<std::string> hermetic_env(const PeerDirs& dirs) {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin"),
          "HOME=" + dirs.home(),
          "TMPDIR=" + dirs.tmp(),
          "LANG=C.UTF-8",
          "TERM=dumb"};
}

std::vector<std::string> claude_env(const PeerDirs& dirs, const std::string& base_url) {
  auto env = hermetic_env(dirs);
  env.insert(env.end(), {"ANTHROPIC_BASE_URL=" + base_url,
                         "ANTHROPIC_API_KEY=sk-ant-fake-key-for-tests",
                         "CLAUDE_CONFIG_DIR=" + dirs.home() + "/.claude",
                         "CLAUDE_CODE_TMPDIR=" + dirs.tmp(),
                         "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
                         "CLAUDE_CODE_MAX_RETRIES=0",
                         "DISABLE_TELEMETRY=1",
                         "DISABLE_AUTOUPDATER=1",
                         "DISABLE_ERROR_REPORTING=1"});
  return env;
}

void write_codex_config(const PeerDirs& dirs, const std::string& base_url) {
  std::ofstream out(dirs.codex_home() + "/config.toml", std::ios::trunc);
  out << "model_provider = \"fake\"\n"
         "check_for_update_on_startup = false\n"
         "\n[model_providers.fake]\n"
         "name = \"fake\"\n"
         "base_url = \"" << base_url << "/v1\"\n"
         "wire_api = \"responses\"\n"
         "env_key = \"" << kCodexKeyVar << "\"\n"
         "request_max_retries = 0\n"
         "stream_max_retries = 0\n"
         "\n[analytics]\nenabled = false\n"
         "\n[features]\nplugins = false\n";
  if (!out) throw std::runtime_error("write codex config in " + dirs.codex_home());
}

std::vector<std::string> codex_env(const PeerDirs& dirs) {
  auto env = hermetic_env(dirs);
  env.push_back("CODEX_HOME=" + dirs.codex_home());
  env.push_back(std::string(kCodexKeyVar) + "=sk-fake-key-for-tests");
  return env;
}

}  // namespace corvane_testing
