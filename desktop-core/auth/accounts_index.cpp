#include "desktop-core/auth/accounts_index.h"

#include "product/origins.h"

#include <cstdlib>
#include <set>

#include "base/files/atomic_write.h"
#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/json/json.h"
#include "base/utf8.h"
#include "desktop-core/kernel/kernel.h"

namespace desktop_core::auth {

namespace {

// The index holds a few records; a file this large is not one.
constexpr size_t kIndexCap = 4 << 20;

struct StoredIndex {
  std::optional<std::string> active_account_key;
  std::vector<ShellIdentity> accounts;
};
constexpr auto json_schema(std::type_identity<StoredIndex>) {
  using namespace base::json;
  return record<StoredIndex>("struct AccountsIndexFile", field("active_account_key", &StoredIndex::active_account_key),
                             field("accounts", &StoredIndex::accounts).required())
      .only_object();
}

Error write_failed(std::string_view step, std::string message) {
  return Error::with_category(ErrorCategory::kInternal, fmt::format("accounts_index_{}_failed", step),
                              std::move(message), false);
}

}  // namespace

std::string canonical_origin(std::string_view origin) { return product::canonical_origin(origin); }

std::string resolve_origin(bool release, const std::optional<std::string>& given) {
  if (release) return std::string(kBuiltInOrigin);
  if (given && !base::utf8::trim(*given).empty()) return canonical_origin(*given);
  if (const char* env = std::getenv("CORVANE_ORIGIN"); env && !base::utf8::trim(env).empty()) return canonical_origin(env);
  return std::string(kBuiltInOrigin);
}

std::string index_text(const AccountsIndexFile& index) {
  StoredIndex s{index.active_account_key, index.accounts};
  return base::json::to_pretty(s);
}

AccountsIndexFile read_accounts_index(const std::filesystem::path& path) {
  auto text = base::files::read_file(path, kIndexCap + 1);
  if (!text || text->size() > kIndexCap) return {};
  auto parsed = base::json::read_text<StoredIndex>(*text);
  if (!parsed) return {};
  return AccountsIndexFile{std::move(parsed->accounts), std::move(parsed->active_account_key)};
}

Result<void> write_accounts_index(const std::filesystem::path& path, const AccountsIndexFile& index) {
  if (auto made = base::files::make_dirs(path.parent_path()); !made.ok())
    return write_failed("dir", base::Error::from_errno(made.error().os_error()).message());
  std::string text = index_text(index);
  auto written = base::files::write_atomic(path, text, 0600);
  if (written.ok()) return ok();
  const base::files::WriteFailure* failed = &written.error();
  switch (failed->step) {
    case base::files::WriteFailure::Step::open_temp:
      return write_failed("open", failed->error.message());
    case base::files::WriteFailure::Step::write:
      return write_failed("write", failed->error.message());
    case base::files::WriteFailure::Step::sync:
      return write_failed("sync", failed->error.message());
    default:
      return write_failed("rename", failed->error.message());
  }
}

AccountsIndexFile AccountsIndexStore::load() {
  std::lock_guard lk(m_);
  return read_accounts_index(path_);
}

Result<void> AccountsIndexStore::save(const AccountsIndexFile& index) {
  std::lock_guard lk(m_);
  return write_accounts_index(path_, index);
}

Result<void> AccountsIndexStore::upsert(const ShellIdentity& record) {
  std::lock_guard lk(m_);
  auto index = read_accounts_index(path_);
  bool found = false;
  for (auto& a : index.accounts) {
    if (a.account_key == record.account_key) {
      a = record;
      found = true;
    }
  }
  if (!found) index.accounts.push_back(record);
  index.active_account_key = record.account_key;
  return write_accounts_index(path_, index);
}

Result<bool> AccountsIndexStore::update_if_present(const ShellIdentity& record, bool activate) {
  std::lock_guard lk(m_);
  auto index = read_accounts_index(path_);
  bool found = false;
  for (auto& a : index.accounts) {
    if (a.account_key == record.account_key) {
      a = record;
      found = true;
    }
  }
  if (!found) return false;
  if (activate) index.active_account_key = record.account_key;
  auto written = write_accounts_index(path_, index);
  if (!written) return std::move(written).error();
  return true;
}

Result<void> AccountsIndexStore::remove(const std::string& account_key) {
  std::lock_guard lk(m_);
  auto index = read_accounts_index(path_);
  std::erase_if(index.accounts, [&](const ShellIdentity& a) { return a.account_key == account_key; });
  if (index.active_account_key == account_key) {
    if (index.accounts.empty()) index.active_account_key.reset();
    else index.active_account_key = index.accounts.front().account_key;
  }
  return write_accounts_index(path_, index);
}

bool AccountsIndexStore::migrate_origins(AccountsIndexFile& index) {
  bool changed = false;
  for (auto& a : index.accounts) {
    std::string canon = canonical_origin(a.origin);
    if (canon == a.origin) continue;
    auto at_new = vault_->read_token(canon, a.user_id);
    if (!at_new) continue;
    bool move = false;
    if (at_new->has_value()) {
      move = true;
    } else {
      auto at_old = vault_->read_token(a.origin, a.user_id);
      if (!at_old) continue;
      if (!at_old->has_value()) move = true;
      else move = static_cast<bool>(vault_->write_token(canon, a.user_id, **at_old));
    }
    if (!move) continue;
    (void)vault_->delete_token(a.origin, a.user_id);
    std::string new_key = account_key(canon, a.user_id);
    if (index.active_account_key == a.account_key) index.active_account_key = new_key;
    a.origin = canon;
    a.account_key = new_key;
    changed = true;
  }
  std::set<std::string> seen;
  std::erase_if(index.accounts, [&](const ShellIdentity& a) { return !seen.insert(a.account_key).second; });
  return changed;
}

}  // namespace desktop_core::auth
