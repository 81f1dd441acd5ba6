/*
 * Keeps a process-wide, ordered collection of tool providers behind a reader-writer lock and
 * routes tool calls to them. Lookups and listings loop over a copied snapshot, so the lock is
 * released before a provider's own code runs, and a provider removed meanwhile stays alive until
 * the loop ends. A call finds its provider by tool name, awaits it, then shapes the pictures in
 * the result and uploads them if the caller asked for images.
 */
#include "runner/machine/provider.h"

#include <algorithm>
#include <shared_mutex>

#include "runner/machine/access.h"
#include "runner/machine/catalog.h"

namespace runner::machine::provider {

using nlohmann::json;

namespace {

struct Registry {
  std::shared_mutex m;
  std::vector<Shared> providers;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void add(Shared p) {
  if (!p) return;
  auto& r = registry();
  std::unique_lock lk(r.m);
  r.providers.push_back(std::move(p));
}

bool remove(const Shared& p) {
  auto& r = registry();
  std::unique_lock lk(r.m);
  // Compares pointers, not the tools offered, and erases one entry: a provider added twice needs
  // two removals.
  auto it = std::find(r.providers.begin(), r.providers.end(), p);
  if (it == r.providers.end()) return false;
  r.providers.erase(it);
  return true;
}

std::vector<Shared> registered() {
  auto& r = registry();
  std::shared_lock lk(r.m);
  return r.providers;
}

Shared find(const std::string& name) {
  for (auto& p : registered()) {
    for (const auto& t : p->tools())
      if (t.name == name) return p;
  }
  return nullptr;
}

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (auto& p : registered())
    for (auto& t : p->tools()) out.push_back(std::move(t.name));
  return out;
}

json list(const config::Config& cfg, const config::Origin& origin, bool approvals) {
  json out = json::array();
  for (auto& p : registered()) {
    for (auto& t : p->tools()) {
      // The label is built before the name is moved into the entry below. A refused tool is left
      // out, while one that needs approval stays listed with a note on its description.
      Gate g = access_gate(cfg.hubs, origin, approvals, "`" + t.name + "`");
      if (g.kind == Gate::Kind::Refused) continue;
      std::string description = std::move(t.description);
      if (g.kind == Gate::Kind::NeedsApproval) description += tools::kProviderNote;
      out.push_back(json{{"name", std::move(t.name)},
                         {"description", std::move(description)},
                         {"input_schema", std::move(t.input_schema)}});
    }
  }
  return out;
}

Opts opts(const json& arguments) {
  Opts o;
  if (!arguments.is_object()) return o;
  auto t = arguments.find("_tavik");
  if (t == arguments.end() || !t->is_object()) return o;
  if (auto s = t->find("session"); s != t->end() && s->is_string()) o.session = s->get<std::string>();
  if (auto i = t->find("images"); i != t->end() && i->is_boolean()) o.images = i->get<bool>();
  if (auto u = t->find("image_upload"); u != t->end() && u->is_string()) o.image_upload = u->get<std::string>();
  return o;
}

boost::asio::awaitable<base::Result<json>> call(std::string name, json arguments,
                                                std::shared_ptr<images::ShotTable> shots, config::Origin origin) {
  // The options are read before `_tavik` is erased, so the provider does not find that member
  // among its arguments.
  Opts o = opts(arguments);
  if (arguments.is_object()) arguments.erase("_tavik");
  Shared p = find(name);
  if (!p) co_return base::make_error("`{}` is no longer offered", name);
  CallContext ctx{o.session, origin.is_local() ? std::string() : origin.url, o.images};
  auto r = co_await p->call(name, std::move(arguments), std::move(ctx));
  if (!r) co_return std::move(r).error();
  json result = std::move(*r);
  std::string item = name;
  if (result.is_object()) {
    // The picture's item name defaults to the tool name: a tool `plot` returning `image_key` `a`
    // is keyed by `tool:plot` and `a`. The member is removed even when it is not a string.
    if (auto k = result.find("image_key"); k != result.end()) {
      if (k->is_string()) item = k->get<std::string>();
      result.erase(k);
    }
  }
  images::shape_images(result, o.images);
  if (o.images) {
    images::ShotKey key{origin.is_local() ? std::string() : origin.url, o.session, "tool:" + name, item};
    co_await images::upload_images(std::move(key), shots, result, o.image_upload, origin.is_local());
  }
  co_return result;
}

}  // namespace runner::machine::provider
