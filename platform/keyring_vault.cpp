#include "platform/keyring_vault.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <thread>

#include <fmt/format.h>

namespace platform {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "app.corvane.Session";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[2] = {"origin", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// What one call to the service came to: `reached` is false when no usable
// service answered (no bus, no service, a locked or missing collection, no
// answer in time), and the caller falls back to the file.
struct Outcome {
  bool reached = false;
  std::optional<std::string> error;  // the service answered with a failure
  std::string why;                   // why it was not reached
  std::optional<SecretText> token;
};

Outcome outcome_of(GError* err) {
  Outcome o;
  if (!err) {
    o.reached = true;
    return o;
  }
  std::string msg = err->message ? err->message : "no reason given";
  if (err->domain == SECRET_ERROR && err->code != SECRET_ERROR_IS_LOCKED) {
    o.reached = true;
    o.error = msg;
  } else {
    o.why = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                ? fmt::format("no answer within {} ms", kServiceLimit.count())
                : msg;
  }
  g_error_free(err);
  return o;
}

// Runs `f` with a cancellable that fires after `kServiceLimit`.
template <class F>
Outcome bounded(F f) {
  GCancellable* c = g_cancellable_new();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watch([&] {
    std::unique_lock l(m);
    if (!cv.wait_for(l, kServiceLimit, [&] { return done; })) g_cancellable_cancel(c);
  });
  Outcome o = f(c);
  {
    std::lock_guard l(m);
    done = true;
  }
  cv.notify_one();
  watch.join();
  g_object_unref(c);
  // The library keeps its proxy of a service that went away and never sees the
  // next one come: the next call connects anew.
  if (!o.reached) secret_service_disconnect();
  return o;
}

Outcome lookup(const std::string& service, const std::string& account) {
  return bounded([&](GCancellable* c) {
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), c, &err, "service", service.c_str(), "account",
                                            account.c_str(), nullptr);
    Outcome o = outcome_of(err);
    if (pw) {
      if (o.reached && !o.error && *pw) o.token = SecretText::from_view(pw);
      secret_password_free(pw);  // wipes
    }
    return o;
  });
}

Outcome store(const std::string& service, const std::string& account, const std::string& origin,
              const SecretText& token) {
  return bounded([&](GCancellable* c) {
    std::string pw(token.reveal());  // the library wants a terminated string
    std::string label = fmt::format("Corvane session ({})", origin);
    GError* err = nullptr;
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), pw.c_str(), c, &err, "service",
                               service.c_str(), "account", account.c_str(), "origin", origin.c_str(), nullptr);
    wipe(pw);
    return outcome_of(err);
  });
}

Outcome clear(const std::string& service, const std::string& account) {
  return bounded([&](GCancellable* c) {
    GError* err = nullptr;
    secret_password_clear_sync(schema(), c, &err, "service", service.c_str(), "account", account.c_str(), nullptr);
    return outcome_of(err);
  });
}

// The origin inside "v2:session:{origin}:{id}".
std::string origin_of(const std::string& account) {
  std::string rest = account.substr(std::min<std::size_t>(account.size(), 11));
  auto colon = rest.rfind(':');
  return colon == std::string::npos ? rest : rest.substr(0, colon);
}

base::Error keychain(const std::string& text) { return base::Error("secret store error: " + text); }

}  // namespace

KeyringVault::KeyringVault(std::string service, std::shared_ptr<FileVault> fallback,
                           std::function<void(std::string_view)> note)
    : service_(std::move(service)), file_(std::move(fallback)), note_(std::move(note)) {}

void KeyringVault::fell_back(const std::string& why) {
  if (told_) return;
  told_ = true;
  if (note_)
    note_(fmt::format("the Secret Service is not available ({}); session tokens stay in the vault file {}", why,
                      file_->file().string()));
}

void KeyringVault::migrate_once() {
  if (migrated_) return;
  migrated_ = true;
  auto items = file_->session_items();
  if (!items || items->empty()) return;
  std::size_t moved = 0;
  for (auto& [account, token] : *items) {
    Outcome o = store(service_, account, origin_of(account), token);
    if (!o.reached || o.error) {
      fell_back(o.error.value_or(o.why));
      break;
    }
    // Removed from the file only once the service holds it.
    if (file_->delete_item(account)) ++moved;
  }
  if (moved && note_) note_(fmt::format("moved {} session token(s) from the vault file into the Secret Service", moved));
}

base::Result<std::optional<SecretText>> KeyringVault::read_token(const std::string& origin,
                                                                 const std::string& user_id) {
  std::lock_guard l(m_);
  migrate_once();
  settle_pending();
  std::string account = session_account_name(origin, user_id);
  Outcome o = lookup(service_, account);
  if (o.error) return keychain(*o.error);
  if (o.token) return std::optional<SecretText>(std::move(*o.token));
  if (!o.reached) fell_back(o.why);
  // Not in the service: one written to the file while it was away is moved now.
  BASE_ASSIGN_OR_RETURN(auto in_file, file_->read_token(origin, user_id));
  if (in_file && o.reached) {
    Outcome s = store(service_, account, normalize_origin(origin), *in_file);
    if (s.reached && !s.error) (void)file_->delete_item(account);
  }
  return in_file;
}

base::Result<void> KeyringVault::write_token(const std::string& origin, const std::string& user_id,
                                             const SecretText& token) {
  std::lock_guard l(m_);
  migrate_once();
  settle_pending();
  std::string account = session_account_name(origin, user_id);
  Outcome o = store(service_, account, normalize_origin(origin), token);
  if (o.error) return keychain(*o.error);
  if (o.reached) {
    // One home for a token: an older copy in the file goes.
    (void)file_->delete_item(account);
    return base::ok();
  }
  fell_back(o.why);
  return file_->write_token(origin, user_id, token);
}

void KeyringVault::settle_pending() {
  if (pending_ == false) return;
  auto owed = file_->pending_deletions();
  if (!owed) return;
  for (const auto& account : *owed) {
    Outcome o = clear(service_, account);
    if (!o.reached) {
      pending_ = true;
      return;
    }
    if (note_) note_("a session token left in the Secret Service while it was away is deleted now");
    (void)file_->delete_item("v2:pending-deletion:" + account);
  }
  pending_ = false;
}

bool KeyringVault::deletions_pending() {
  std::lock_guard l(m_);
  if (!pending_) {
    auto owed = file_->pending_deletions();
    pending_ = owed && !owed->empty();
  }
  return *pending_;
}

void KeyringVault::retry_pending_deletions() {
  std::lock_guard l(m_);
  settle_pending();
}

base::Result<void> KeyringVault::delete_token(const std::string& origin, const std::string& user_id) {
  std::lock_guard l(m_);
  migrate_once();
  settle_pending();
  std::string account = session_account_name(origin, user_id);
  Outcome o = clear(service_, account);
  // One home for a token: one the file held was never in the service.
  auto in_file = file_->read_token(origin, user_id);
  bool was_in_file = in_file && in_file->has_value();
  auto f = file_->delete_token(origin, user_id);
  if (!o.reached && !was_in_file) {
    fell_back(o.why);
    // The service may still hold it: owed, and said.
    auto noted = file_->note_pending_deletion(account);
    if (!noted) return noted;
    pending_ = true;
    return base::make_error("the Secret Service did not answer ({}): the session token is deleted there when it "
                            "answers again",
                            o.why);
  }
  if (!o.reached) fell_back(o.why);
  if (o.error) return keychain(*o.error);
  return f;
}

}  // namespace platform
