#include "runner/agents/install.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "base/home.h"
#include "base/shell_word.h"

namespace runner::agents::install {

namespace fs = std::filesystem;
using protocol::InstallInfo;

namespace {

using L = LatestSource;

// One row per agent the host knows how to find, install and update.
struct Row {
  std::string_view id;
  InstallMeta meta;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"claude",
       {.latest_source = L::NpmPackage,
        .desktop_apps = {"Claude.app"},
        .package = "@anthropic-ai/claude-code",
        .guide = "https://docs.anthropic.com/en/docs/claude-code/setup",
        .install_command = "curl -fsSL https://claude.ai/install.sh | bash"}},
      {"codex",
       {.latest_source = L::NpmPackage,
        .desktop_apps = {"Codex.app", "ChatGPT.app"},
        .package = "@openai/codex",
        .guide = "https://github.com/openai/codex"}},
      {"gemini",
       {.latest_source = L::NpmPackage,
        .package = "@google/gemini-cli",
        .guide = "https://geminicli.com/docs/get-started/installation/"}},
      {"antigravity",
       {.desktop_apps = {"Antigravity.app"}, .guide = "https://antigravity.google/", .update_subcommand = "update"}},
      {"kiro",
       {.latest_source = L::JsonManifest,
        .guide = "https://kiro.dev/docs/cli/installation/",
        .install_command = "curl -fsSL https://cli.kiro.dev/install | bash",
        .update_subcommand = "update"}},
      {"opencode",
       {.latest_source = L::NpmPackage,
        .desktop_apps = {"OpenCode.app"},
        .package = "opencode-ai",
        .guide = "https://opencode.ai/docs/",
        .update_subcommand = "upgrade"}},
      {"kimi",
       {.desktop_apps = {"Kimi.app"},
        .guide = "https://github.com/MoonshotAI/kimi-cli",
        .install_command = "curl -fsSL https://code.kimi.com/install.sh | bash",
        .update_subcommand = "upgrade"}},
      {"grok",
       {.latest_source = L::PlainText,
        .desktop_apps = {"Grok Bot.app"},
        .guide = "https://github.com/xai-org/grok-build",
        .install_command = "curl -fsSL https://x.ai/cli/install.sh | bash"}},
      {"droid",
       {.guide = "https://docs.factory.ai/cli/getting-started/quickstart",
        .install_command = "curl -fsSL https://app.factory.ai/cli | sh"}},
      {"openclaw",
       {.latest_source = L::NpmPackage,
        .desktop_apps = {"OpenClaw.app"},
        .package = "openclaw",
        .guide = "https://docs.openclaw.ai/install",
        .update_subcommand = "update"}},
      {"hermes",
       {.latest_source = L::ReleaseRedirect,
        .repository = "NousResearch/hermes-agent",
        .desktop_apps = {"Hermes.app"},
        .guide = "https://hermes-agent.nousresearch.com/docs/getting-started/quickstart",
        .install_command =
            "curl -fsSL https://raw.githubusercontent.com/NousResearch/hermes-agent/main/scripts/install.sh | bash",
        .update_subcommand = "update"}},
      {"omp",
       {.latest_source = L::NpmPackage,
        .package = "@oh-my-pi/pi-coding-agent",
        .install_command =
            "curl -fsSL https://raw.githubusercontent.com/can1357/oh-my-pi/main/scripts/install.sh | sh"}},
      {"cursor",
       {.latest_source = L::CursorInstaller,
        .desktop_apps = {"Cursor.app"},
        .guide = "https://cursor.com/docs/cli/installation",
        .install_command = "curl -fsSL https://cursor.com/install | bash",
        .update_subcommand = "update"}},
      {"pi", {.latest_source = L::NpmPackage, .package = "@earendil-works/pi-coding-agent"}},
  };
  return table;
}

}  // namespace

InstallMeta meta(std::string_view id) {
  for (const auto& row : rows())
    if (row.id == id) return row.meta;
  return {};
}

std::string shell_quote(std::string_view text) { return base::shell_quote(text); }

std::optional<fs::path> desktop_app(std::string_view id) {
  auto m = meta(id);
  if (m.desktop_apps.empty()) return std::nullopt;
  auto home = base::user_home();
  std::vector<fs::path> roots{"/Applications", "/System/Applications",
                              home ? *home / "Applications" : fs::path("Applications")};
  for (const auto& root : roots) {
    for (auto name : m.desktop_apps) {
      fs::path p = root / std::string(name);
      std::error_code ec;
      // Whatever its kind: a bundle is usually a directory, sometimes a file.
      auto st = fs::status(p, ec);
      if (!ec && fs::exists(st)) return p;
    }
  }
  return std::nullopt;
}

namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool winget_id_ok(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string slashes(std::string s) {
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool all_absent(const InstallInfo& i) {
  return !i.source && !i.package && !i.prefix && !i.install_command && !i.update_command && !i.uninstall_command &&
         !i.guide;
}

// The channel of an installed agent; fills source and commands (and package, prefix).
void classify(std::string_view id, const InstallMeta& m, const fs::path& given, InstallInfo& info) {
  std::error_code ec;
  fs::path canonical = fs::canonical(given, ec);
  std::string resolved = slashes((ec ? given : canonical).string());

  if (resolved.find(".app/Contents/") != std::string::npos) {
    info.source = "app-bundle";
    return;
  }

  std::string_view marker = "/Cellar/";
  size_t at = resolved.find(marker);
  if (at == std::string::npos) {
    marker = "/Caskroom/";
    at = resolved.find(marker);
  }
  if (at != std::string::npos) {
    std::string prefix = resolved.substr(0, at);
    std::string rest = resolved.substr(at + marker.size());
    std::string formula = rest.substr(0, rest.find('/'));
    std::string brew = shell_quote(prefix + "/bin/brew");
    std::string_view cask = marker == "/Caskroom/" ? " --cask" : "";
    // The formula comes from a path on disk, so it is quoted like the path.
    std::string f = shell_quote(formula);
    info.source = "brew";
    info.update_command = fmt::format("{} upgrade{} {}", brew, cask, f);
    info.uninstall_command = fmt::format("{} uninstall{} {}", brew, cask, f);
    return;
  }

  constexpr std::string_view kWinget = "/WinGet/Packages/";
  if (size_t w = resolved.find(kWinget); w != std::string::npos) {
    std::string folder = resolved.substr(w + kWinget.size());
    folder = folder.substr(0, folder.find('/'));
    std::string pkg = folder.substr(0, folder.find("_Microsoft.Winget.Source"));
    if (winget_id_ok(pkg)) {
      info.source = "winget";
      info.update_command = "winget upgrade --exact --id " + pkg;
      info.uninstall_command = "winget uninstall --exact --id " + pkg;
      return;
    }
  }

  if (m.package) {
    std::string package(*m.package);
    bool has_parent = given.has_parent_path();
    bool beside = has_parent && is_dir(given.parent_path() / "node_modules" / package);
    if (resolved.find("/node_modules/" + package + "/") != std::string::npos || beside) {
      info.package = package;
      if (resolved.find("/.bun/") != std::string::npos) {
        info.source = "bun";
        info.update_command = fmt::format("bun install -g {}@latest", package);
        info.uninstall_command = fmt::format("bun remove -g {}", package);
        return;
      }
      fs::path launcher = has_parent ? given.parent_path() : given;
      fs::path prefix = beside ? launcher : (launcher.has_parent_path() ? launcher.parent_path() : launcher);
      info.prefix = prefix.string();
      std::string q = shell_quote(prefix.string());
      info.source = "npm";
      info.update_command = fmt::format("npm install --global --prefix {} {}@latest", q, package);
      info.uninstall_command = fmt::format("npm uninstall --global --prefix {} {}", q, package);
      return;
    }
  }

  std::string bin = shell_quote(given.string());
  if (id == "claude" && (resolved.find("/.local/share/claude/versions/") != std::string::npos ||
                         ends_with(slashes(given.string()), "/.local/bin/claude.exe"))) {
    info.source = "native";
    info.update_command = bin + " update";
    info.uninstall_command = fmt::format("rm -f {} && rm -rf \"$HOME/.local/share/claude\"", bin);
  } else if (m.update_subcommand) {
    info.source = "native";
    info.update_command = fmt::format("{} {}", bin, *m.update_subcommand);
  } else {
    info.source = "unknown";
    // Running the vendor's installer again updates the agent.
    if (m.install_command) info.update_command = std::string(*m.install_command);
  }
}

}  // namespace

std::optional<InstallInfo> install_info(std::string_view id, const std::optional<fs::path>& exe) {
  auto m = meta(id);
  InstallInfo info;
  if (m.guide) info.guide = std::string(*m.guide);
  if (!exe) {
    if (m.package) info.package = std::string(*m.package);
    if (m.install_command)
      info.install_command = std::string(*m.install_command);
    else if (m.package)
      info.install_command = fmt::format("npm install -g {}@latest", *m.package);
  } else {
    classify(id, m, *exe, info);
  }
  if (all_absent(info)) return std::nullopt;
  return info;
}

}  // namespace runner::agents::install
