#include "platform/file_vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <boost/url/parse.hpp>
#include "base/files/atomic_write.h"
#include "base/files/env.h"
#include "base/json/text_reader.h"
#include "base/json/write.h"
#include "base/utf8.h"
#include "base/ascii.h"

namespace platform {

namespace {

// The file holds a handful of tokens; anything this large is not ours.
constexpr size_t kFileCap = 1 << 20;

base::Error keychain(std::string text) { return base::Error("secret store error: " + text); }

// The file's items, none when there is no file yet. The values are tokens:
// they live only in SecretText, which wipes itself.
struct Loaded {
  std::map<std::string, SecretText> items;
  bool damaged = false;
  std::string why;
};

// Reads {"items":{name:value,...}} straight from the text. No parser keeps a
// copy of a value: an unescaped one is taken from the text (wiped by the
// caller), an escaped one is decoded into a buffer sized up front and wiped.
bool read_items(std::string_view text, std::map<std::string, SecretText>& out) {
  std::string scratch;
  scratch.reserve(text.size());
  bool ok = false;
  try {
    base::json::TextReader r(text);
    if (r.peek_ws_value() != '{') throw base::json::JsonError{"not an object"};
    r.enter();
    ++r.p_;
    base::json::TextReader::Obj top;
    std::string_view key;
    bool seen = false;
    while (r.next_key(top, key)) {
      bool items = key == "items";
      r.colon();
      if (!items) {
        r.skip_value(true);  // not ours: kept out of the next write, as before
        continue;
      }
      if (seen || r.peek_ws_value() != '{') throw base::json::JsonError{"not the vault's shape"};
      seen = true;
      r.enter();
      ++r.p_;
      base::json::TextReader::Obj inner;
      std::string_view name;
      while (r.next_key(inner, name)) {
        std::string owned(name);
        r.colon();
        if (r.peek_ws_value() != '"') throw base::json::JsonError{"an item is not a string"};
        scratch.clear();
        std::string_view value = r.parse_string_view(scratch);
        out.insert_or_assign(std::move(owned), SecretText::from_view(value));
      }
      r.end_map();
    }
    r.end_map();
    r.finish();
    ok = seen;
  } catch (const base::json::JsonError&) {
    ok = false;
  }
  wipe(scratch);
  if (!ok) out.clear();
  return ok;
}

// The file's text for `items`, built in one buffer sized up front (no copy is
// left behind by a reallocation); the caller wipes it.
std::string items_text(const std::map<std::string, SecretText>& items) {
  size_t room = 16;
  for (const auto& [k, v] : items) room += 6 * (k.size() + v.size()) + 8;
  std::string text;
  text.reserve(room);
  text += "{\"items\":{";
  bool first = true;
  for (const auto& [k, v] : items) {
    if (!first) text += ',';
    first = false;
    base::json::write_string(text, k);
    text += ':';
    base::json::write_string(text, v.reveal());
  }
  text += "}}";
  return text;
}

Loaded load(const std::filesystem::path& file) {
  Loaded out;
  int fd = base::files::open_file(file, O_RDONLY | O_NOFOLLOW).release();
  if (fd < 0) {
    if (errno != ENOENT) {
      out.damaged = true;
      out.why = std::string("cannot open the vault file: ") + std::strerror(errno);
    }
    return out;
  }
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.damaged = true;
    out.why = "the vault file is not a regular file";
  } else if (static_cast<size_t>(st.st_size) > kFileCap) {
    out.damaged = true;
    out.why = "the vault file is too large";
  } else {
    // One byte more than the size: a file that grew meanwhile is read to its
    // end without the buffer moving (a move would leave its bytes behind).
    text.reserve(static_cast<size_t>(st.st_size) + 1);
    text.resize(text.capacity());
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = base::files::read_some(fd, text.data() + got, text.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == text.size()) {
      out.damaged = true;
      out.why = "the vault file changed while it was read";
    }
    text.resize(got);
  }
  ::close(fd);
  if (!out.damaged && !read_items(text, out.items)) {
    out.damaged = true;
    out.why = "the vault file is damaged";
  }
  wipe(text);
  return out;
}

}  // namespace

std::string normalize_origin(std::string_view origin) {
  std::string_view t = base::utf8::trim(origin);
  auto u = boost::urls::parse_uri(t);
  if (u && u->has_authority() && !u->host().empty()) {
    std::string scheme = base::ascii::lower(u->scheme());
    uint16_t def = scheme == "https" || scheme == "wss" ? 443 : scheme == "http" || scheme == "ws" ? 80 : scheme == "ftp" ? 21 : 0;
    if (def != 0) {
      std::string out = scheme + "://" + base::ascii::lower(u->encoded_host());
      if (u->has_port() && u->port_number() != def) out += ":" + std::to_string(u->port_number());
      return out;
    }
  }
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

std::string session_account_name(std::string_view origin, std::string_view account_id) {
  return "v2:session:" + normalize_origin(origin) + ":" + std::string(base::utf8::trim(account_id));
}

std::string legacy_account_name(std::string_view origin) { return "session@" + normalize_origin(origin) + "/"; }

FileVault::FileVault(std::filesystem::path dir) : dir_(std::move(dir)), file_(dir_ / "secrets.json") {}

base::Result<std::optional<SecretText>> FileVault::read_item(const std::string& account) {
  std::lock_guard lk(m_);
  Loaded l = load(file_);
  if (l.damaged) return keychain(l.why);
  auto it = l.items.find(account);
  if (it == l.items.end() || it->second.empty()) return std::optional<SecretText>();
  return std::optional<SecretText>(std::move(it->second));
}

base::Result<void> FileVault::change_item(const std::string& account, const SecretText* token) {
  std::lock_guard lk(m_);
  auto why = [](const base::Error& e) { return std::error_code(e.os_error(), std::system_category()).message(); };
  if (auto made = base::files::make_dirs(dir_); !made) return keychain("cannot make the vault folder: " + why(made.error()));
  if (auto narrowed = base::files::set_mode(dir_, 0700); !narrowed)
    return keychain("cannot protect the vault folder: " + why(narrowed.error()));
  Loaded l = load(file_);
  if (l.damaged) {
    // Kept aside, not overwritten: its bytes may still hold tokens.
    std::filesystem::path aside = file_;
    aside += ".damaged";
    if (base::files::rename_file(file_, aside) != 0) {
      const int err = errno;
      return keychain(l.why + "; cannot move it aside: " + std::error_code(err, std::system_category()).message());
    }
    l.items.clear();
  }
  if (token) {
    l.items.insert_or_assign(account, SecretText::from_view(token->reveal()));
  } else {
    if (!l.items.count(account)) return base::ok();
    l.items.erase(account);
  }
  std::string text = items_text(l.items);
  auto written = base::files::write_atomic(file_, text, 0600);
  wipe(text);
  if (!written.ok())
    return keychain(std::string("cannot write the vault file (") + base::files::step_name(written.error().step) +
                    "): " + written.error().error.message());
  return base::ok();
}

base::Result<std::optional<SecretText>> FileVault::read_token(const std::string& origin, const std::string& user_id) {
  return read_item(session_account_name(origin, user_id));
}
base::Result<void> FileVault::write_token(const std::string& origin, const std::string& user_id, const SecretText& token) {
  return change_item(session_account_name(origin, user_id), &token);
}
base::Result<void> FileVault::delete_token(const std::string& origin, const std::string& user_id) {
  return change_item(session_account_name(origin, user_id), nullptr);
}
base::Result<std::optional<SecretText>> FileVault::read_legacy(const std::string& origin) {
  return read_item(legacy_account_name(origin));
}
base::Result<void> FileVault::write_legacy(const std::string& origin, const SecretText& token) {
  return change_item(legacy_account_name(origin), &token);
}
base::Result<void> FileVault::delete_legacy(const std::string& origin) {
  return change_item(legacy_account_name(origin), nullptr);
}

base::Result<std::vector<std::pair<std::string, SecretText>>> FileVault::session_items() {
  std::lock_guard lk(m_);
  Loaded l = load(file_);
  if (l.damaged) return keychain(l.why);
  std::vector<std::pair<std::string, SecretText>> out;
  for (auto& [k, v] : l.items) {
    if (k.rfind("v2:session:", 0) != 0 || v.empty()) continue;
    out.emplace_back(k, std::move(v));
  }
  return out;
}

base::Result<void> FileVault::delete_item(const std::string& account) { return change_item(account, nullptr); }

namespace {
constexpr std::string_view kPendingDeletion = "v2:pending-deletion:";
}

base::Result<void> FileVault::note_pending_deletion(const std::string& account) {
  SecretText mark = SecretText::from_view("1");
  return change_item(std::string(kPendingDeletion) + account, &mark);
}

base::Result<std::vector<std::string>> FileVault::pending_deletions() {
  std::lock_guard lk(m_);
  Loaded l = load(file_);
  if (l.damaged) return keychain(l.why);
  std::vector<std::string> out;
  for (auto& [k, v] : l.items)
    if (k.rfind(kPendingDeletion, 0) == 0) out.push_back(k.substr(kPendingDeletion.size()));
  return out;
}

base::Result<std::vector<LegacySession>> FileVault::legacy_sessions() {
  std::lock_guard lk(m_);
  Loaded l = load(file_);
  if (l.damaged) return keychain(l.why);
  std::vector<LegacySession> out;
  for (auto& [k, v] : l.items) {
    if (k.rfind("session@", 0) != 0 || v.empty()) continue;
    out.push_back({normalize_origin(k.substr(8)), k, std::move(v)});
  }
  return out;
}

}  // namespace platform
