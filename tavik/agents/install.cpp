#include "tavik/agents/install.h"

#include <fmt/format.h>

#include <system_error>

#include "base/home.h"

namespace tavik::agents::install {

namespace fs = std::filesystem;
using protocol::InstallInfo;

InstallMeta meta(std::string_view id) {
  InstallMeta m;
  if (id == "claude") {
    m.latest_source = LatestSource::NpmPackage;
    m.desktop_apps = {"Claude.app"};
    m.package = "@anthropic-ai/claude-code";
    m.guide = "https://docs.anthropic.com/en/docs/claude-code/setup";
    m.install_command = "curl -fsSL https://claude.ai/install.sh | bash";
  } else if (id == "codex") {
    m.latest_source = LatestSource::NpmPackage;
    m.desktop_apps = {"Codex.app", "ChatGPT.app"};
    m.package = "@openai/codex";
    m.guide = "https://github.com/openai/codex";
  } else if (id == "gemini") {
    m.latest_source = LatestSource::NpmPackage;
    m.package = "@google/gemini-cli";
    m.guide = "https://geminicli.com/docs/get-started/installation/";
  } else if (id == "antigravity") {
    m.desktop_apps = {"Antigravity.app"};
    m.guide = "https://antigravity.google/";
    m.update_subcommand = "update";
  } else if (id == "kiro") {
    m.latest_source = LatestSource::JsonManifest;
    m.guide = "https://kiro.dev/docs/cli/installation/";
    m.install_command = "curl -fsSL https://cli.kiro.dev/install | bash";
    m.update_subcommand = "update";
  } else if (id == "opencode") {
    m.latest_source = LatestSource::NpmPackage;
    m.desktop_apps = {"OpenCode.app"};
    m.package = "opencode-ai";
    m.guide = "https://opencode.ai/docs/";
    m.update_subcommand = "upgrade";
  } else if (id == "kimi") {
    m.desktop_apps = {"Kimi.app"};
    m.guide = "https://github.com/MoonshotAI/kimi-cli";
    m.install_command = "curl -fsSL https://code.kimi.com/install.sh | bash";
    m.update_subcommand = "upgrade";
  } else if (id == "grok") {
    m.latest_source = LatestSource::PlainText;
    m.desktop_apps = {"Grok Bot.app"};
    m.guide = "https://github.com/xai-org/grok-build";
    m.install_command = "curl -fsSL https://x.ai/cli/install.sh | bash";
  } else if (id == "droid") {
    m.guide = "https://docs.factory.ai/cli/getting-started/quickstart";
    m.install_command = "curl -fsSL https://app.factory.ai/cli | sh";
  } else if (id == "openclaw") {
    m.latest_source = LatestSource::NpmPackage;
    m.desktop_apps = {"OpenClaw.app"};
    m.package = "openclaw";
    m.guide = "https://docs.openclaw.ai/install";
    m.update_subcommand = "update";
  } else if (id == "hermes") {
    m.latest_source = LatestSource::ReleaseRedirect;
    m.repository = "NousResearch/hermes-agent";
    m.desktop_apps = {"Hermes.app"};
    m.guide = "https://hermes-agent.nousresearch.com/docs/getting-started/quickstart";
    m.install_command =
        "curl -fsSL https://raw.githubusercontent.com/NousResearch/hermes-agent/main/scripts/install.sh | bash";
    m.update_subcommand = "update";
  } else if (id == "omp") {
    m.latest_source = LatestSource::NpmPackage;
    m.package = "@oh-my-pi/pi-coding-agent";
    m.install_command = "curl -fsSL https://raw.githubusercontent.com/can1357/oh-my-pi/main/scripts/install.sh | sh";
  } else if (id == "cursor") {
    m.latest_source = LatestSource::CursorInstaller;
    m.desktop_apps = {"Cursor.app"};
    m.guide = "https://cursor.com/docs/cli/installation";
    m.install_command = "curl -fsSL https://cursor.com/install | bash";
    m.update_subcommand = "update";
  } else if (id == "pi") {
    m.latest_source = LatestSource::NpmPackage;
    m.package = "@earendil-works/pi-coding-agent";
  }
  return m;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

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

}  // namespace tavik::agents::install
