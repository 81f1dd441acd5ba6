#include "runner/config/config.h"

#include <cerrno>
#include <cstdlib>

#include "base/crypto.h"
#include "base/utf8.h"
#include "runner/brand/brand.h"
#include "runner/config/home.h"
#include "runner/config/keep_aside.h"
#include "runner/brand/hub_url.h"

namespace runner::config {
namespace fs = std::filesystem;

HubLink HubLink::make(std::string_view url) {
  HubLink link;
  link.url = brand::normalize_url(url);
  return link;
}

base::Result<uint16_t> parse_port_env(std::string_view value) {
  auto fail = [](const char* why) { return base::Error("TAVIK_PORT", base::Error(why)); };
  std::string_view digits = value;
  if (digits.empty()) return fail("cannot parse integer from empty string");
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  uint32_t n = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    if (!too_large) {
      n = n * 10 + static_cast<uint32_t>(c - '0');
      if (n > 65535) too_large = true;
    }
  }
  if (too_large) return fail("number too large to fit in target type");
  return static_cast<uint16_t>(n);
}

fs::path Config::path() { return home() / "config.json"; }

const HubLink* Config::hub_for(std::string_view url) const {
  std::string normal = brand::normalize_url(url);
  for (const auto& h : hubs)
    if (h.url == normal) return &h;
  return nullptr;
}

bool Config::hub_admitted(std::string_view url) const {
  return brand::get().hub_allowed(url) || brand::loopback_url(url) || brand::url_under(url, allowed_hubs);
}

bool Config::computer_use_on(std::string_view url) const {
  const HubLink* h = hub_for(url);
  return h && h->computer_use ? *h->computer_use : brand::get().computer_use;
}

bool Config::isolated_agents_on(std::string_view url) const {
  const HubLink* h = hub_for(url);
  return h && h->isolated_agents ? *h->isolated_agents : brand::get().isolated_agents;
}

bool Config::hub_instructions_on(std::string_view url) const {
  const HubLink* h = hub_for(url);
  return h && h->instructions ? *h->instructions : brand::get().hub_instructions;
}

base::Result<Config> Config::load() { return load_from(path()); }
base::Result<void> Config::save() const { return save_to(path()); }

base::Result<Config> Config::load_from(const fs::path& file) {
  Config config;
  // A file that can't be read gives the defaults. One that exists but can't
  // be read (no permission, not UTF-8) is kept aside first: the save of the
  // new machine identifier below would otherwise replace it.
  // Text that reads but does not parse is the user's to mend: an error, the file untouched.
  if (auto stored = read_or_keep_aside(file, "config"); stored.text) {
    BASE_ASSIGN_OR_RETURN(config, parse(*stored.text, file));
  }

  if (config.hub_url) {
    std::string url = brand::normalize_url(*config.hub_url);
    config.hub_url.reset();
    // An empty legacy URL names no hub: adding a link to "" would only make
    // the link supervisor fail forever.
    bool listed = false;
    for (const auto& h : config.hubs) listed = listed || h.url == url;
    if (!listed && !url.empty()) {
      HubLink link = HubLink::make(url);
      link.token = config.hub_token;
      link.pair_code = config.hub_pair_code;
      link.access = config.default_access;
      config.hubs.push_back(std::move(link));
    }
    config.hub_token.reset();
    config.hub_pair_code.reset();
    BASE_TRY(config.save_to(file));
  }

  if (const char* env = std::getenv("TAVIK_PORT"); env && base::utf8::valid(env)) {
    BASE_ASSIGN_OR_RETURN(uint16_t port, parse_port_env(env));
    config.port_override = PortOverride{config.port, port};
    config.port = port;
  }

  if (config.machine_id.empty()) {
    config.machine_id = base::crypto::uuid_v4();
    BASE_TRY(config.save_to(file));
  }
  return config;
}

base::Result<void> Config::save_to(const fs::path& file) const {
  BASE_TRY(create_private_dirs(file.parent_path()));
  return write_private(file, to_file_text());
}

}  // namespace runner::config
