/*
 * Keeps one heap-allocated Brand behind an atomic pointer that `set` and `get` both fill through
 * the same compare-and-exchange, so racing threads settle on one winner and a loser deletes its
 * own copy. `version` and `command` read through `get`, so calling either before `set` installs
 * the default brand and makes a later `set` fail.
 */
#include "runner/brand/brand.h"
#include "runner/brand/version.h"

#include <atomic>
#include <cstdlib>

#include "base/files/env.h"
#include "base/process/find_program.h"
#include "base/process/running_program.h"
#include "base/shell_word.h"
#include "base/utf8.h"
#include "base/version.h"
#include "runner/brand/hub_url.h"

namespace runner::brand {
namespace {

// Filled once, never freed: readers hold plain references for the process's life.
std::atomic<const Brand*> g_slot{nullptr};

bool blank(const std::string& s) { return base::utf8::is_blank(s); }

// Installs `candidate` if the slot is empty; returns the brand that holds it.
const Brand* fill_once(const Brand* candidate, bool& won) {
  const Brand* expected = nullptr;
  // Release publishes the finished Brand to threads that load the pointer with acquire. On failure
  // the exchange writes the pointer already in the slot into `expected`, which is then the one to
  // return.
  won = g_slot.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel,
                                       std::memory_order_acquire);
  return won ? candidate : expected;
}

}  // namespace

Brand Brand::default_brand() {
  Brand b;
  b.cli_name = "tavik";
  b.display_name = "tavik";
  b.service_label = "dev.tavik.daemon";
  b.systemd_unit = "tavik.service";
  b.releases = "https://tavik.dev/releases";
  return b;
}

bool Brand::hub_allowed(std::string_view url) const {
  if (!hub_origins) return true;
  return url_under(url, *hub_origins);
}

base::Error Brand::refuse_hub(std::string_view url) const {
  return base::make_error("{} links only to its own service; {} is not one of them", display_name,
                          url);
}

base::Result<void> set(Brand brand) {
  if (blank(brand.cli_name) || blank(brand.display_name))
    return base::Error("a brand needs a cli_name and a display_name");
  if (blank(brand.service_label) || blank(brand.systemd_unit))
    return base::Error("a brand needs a service_label and a systemd_unit");
  // This load only spares an allocation; the exchange still decides, because another thread may
  // fill the slot in between.
  if (g_slot.load(std::memory_order_acquire) == nullptr) {
    auto* candidate = new Brand(std::move(brand));
    bool won = false;
    fill_once(candidate, won);
    if (won) return base::ok();
    delete candidate;
  }
  return base::Error("the tavik brand is already set (or was read before set)");
}

const Brand& get() {
  if (const Brand* b = g_slot.load(std::memory_order_acquire)) return *b;
  auto* candidate = new Brand(Brand::default_brand());
  bool won = false;
  const Brand* held = fill_once(candidate, won);
  if (!won) delete candidate;
  return *held;
}

std::string version() {
  const Brand& b = get();
  return b.product ? b.product->version : std::string(base::kRunnerVersion);
}

namespace {

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto x = base::files::file_info(a), y = base::files::file_info(b);
  // Inode numbers are unique only within one device, so both must match. A file whose info cannot
  // be read counts as different.
  return x.ok() && y.ok() && x->dev == y->dev && x->ino == y->ino;
}

}  // namespace

const std::string& command() {
  // The static initialiser runs once even with several threads calling, so a later change to PATH
  // does not alter the answer.
  static const std::string name = [] {
    const Brand& b = get();
    auto self = base::process::running_program(0);
    if (!self) return b.cli_name;
    const char* path = std::getenv("PATH");
    auto found = base::process::find_program(b.cli_name, path ? std::optional<std::string_view>(path) : std::nullopt);
    // Finding the name is not enough: another program called the same earlier on PATH would be the
    // one a pasted hint runs.
    if (found && same_file(*found, self->path)) return b.cli_name;
    return base::shell_word(self->path.string());
  }();
  return name;
}

}  // namespace runner::brand
