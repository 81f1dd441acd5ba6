#pragma once
// The process-wide brand: what names this program, its service, its home, its
// release channel and the hubs it may link to.
//
// The product's entry point installs its brand once with `set`, before any
// other work; every other part reads it with `get`. A process that never
// installs one runs under `Brand::default_brand()`. The slot is a once-cell:
// filled once (by `set`, or by the first `get` with the default) and never
// changed or freed, so references from `get` stay valid for the process's
// life. `get` is a lock-free load once filled; any thread may call either.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace runner::brand {

struct Product {
  std::string name;
  std::string version;
};

// The product's own autostart operations; present together or not at all.
struct AutostartHooks {
  base::Result<void> (*install)() = nullptr;
  base::Result<void> (*uninstall)() = nullptr;
  bool (*status)() = nullptr;
};

struct Brand {
  std::string cli_name;
  std::string display_name;
  std::string service_label;
  std::string systemd_unit;
  std::vector<std::string> own_bundle_ids;
  std::optional<std::filesystem::path> home;
  // Folders of this product beside `home` (other homes, the desktop app's data)
  // that a hub's confined commands never see.
  std::vector<std::filesystem::path> private_dirs;
  std::optional<std::string> releases;
  std::optional<std::vector<std::string>> hub_origins;  // none: any hub
  std::optional<std::filesystem::path> computer_app;
  std::optional<std::filesystem::path> launcher;
  std::optional<Product> product;
  std::optional<AutostartHooks> autostart;
  bool computer_use = false;
  bool isolated_agents = false;
  bool hub_instructions = false;

  // The brand of the stand-alone tool.
  static Brand default_brand();

  // Whether this build may link to the hub at `url`: any hub when
  // `hub_origins` is none; otherwise the normalised URL must equal a
  // normalised origin or continue it with "/". Byte comparison, no parsing.
  bool hub_allowed(std::string_view url) const;
  // "{display_name} links only to its own service; {url} is not one of them".
  base::Error refuse_hub(std::string_view url) const;
};

// Installs the brand. Fails when a name is blank (the slot stays empty), or
// when the slot is already filled (the installed brand stays).
base::Result<void> set(Brand brand);

// The installed brand; fills the slot with the default brand when empty.
const Brand& get();

// How a person runs this program from a shell, for the commands a hint spells
// out: `cli_name` when PATH finds this very program by that name, else the
// running executable's full path (quoted when the shell needs it). Looked up
// once, after the brand is set; any thread.
const std::string& command();

}  // namespace runner::brand
