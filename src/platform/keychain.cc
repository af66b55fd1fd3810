/*
 * Keeps passwords by account, in the Secret Service through libsecret, or in memory.
 * SecretServiceStore decides under its mutex whether the service is reachable. After a missing bus
 * or the first libsecret error, every call goes to its own MemoryStore. store() lazily creates the
 * process-wide default behind a mutex and set_store replaces it, so the shorthands reach the store
 * installed last.
 */
#include "platform/keychain.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "common/log.h"

namespace pelm::platform::keychain {
namespace {

auto lg() { return log::get("pelm_drive::platform::keychain"); }

// Every call uses this schema, keyed by the single string attribute "account". The function-local
// static builds it once, even under concurrent first use.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "org.pelmdrive.Password";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// The Secret Service, with a memory fallback once it proves unreachable.
class SecretServiceStore final : public Store {
 public:
  bool set(std::string_view account, std::string_view password) override {
    if (!usable()) return fallback_.set(account, password);
    const std::string acc(account);
    GError* error = nullptr;
    // An empty password clears the item instead of storing an empty secret, as MemoryStore does.
    if (password.empty()) {
      secret_password_clear_sync(schema(), nullptr, &error, "account", acc.c_str(), nullptr);
    } else {
      const std::string pw(password);
      const std::string label = "Pelm Drive password for " + acc;
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), pw.c_str(), nullptr,
                                 &error, "account", acc.c_str(), nullptr);
    }
    // On failure the store switches to memory for good and puts the password there, so the call
    // still returns true.
    if (error != nullptr) return fall_back(error) && fallback_.set(account, password);
    return true;
  }

  std::optional<std::string> get(std::string_view account) override {
    if (!usable()) return fallback_.get(account);
    const std::string acc(account);
    GError* error = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &error, "account", acc.c_str(), nullptr);
    // A lookup error also switches to memory. From then on, passwords already kept in the service
    // are no longer seen.
    if (error != nullptr) {
      fall_back(error);
      return fallback_.get(account);
    }
    if (pw == nullptr) return std::nullopt;
    std::string out(pw);
    secret_password_free(pw);
    return out;
  }

 private:
  // Without a session bus libsecret would try to start one through X11,
  // which hangs or fails on a headless machine: go to memory at once.
  bool usable() {
    std::lock_guard lock(mu_);
    // The bus variable is read only on the first call, so later changes to it have no effect.
    if (!checked_) {
      checked_ = true;
      const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      if (bus == nullptr || *bus == '\0') {
        unreachable_ = true;
        lg()->warn("no session bus: the password is kept for this run only and not stored");
      }
    }
    return !unreachable_;
  }

  bool fall_back(GError* error) {
    std::lock_guard lock(mu_);
    if (!unreachable_) {
      unreachable_ = true;
      lg()->warn("password store unavailable ({}): the password is kept for this run only and not stored",
                 error->message != nullptr ? error->message : "unknown error");
    }
    // The GError is freed here whether or not this call made the switch, so callers must not use
    // it afterwards.
    g_error_free(error);
    return true;
  }

  std::mutex mu_;
  bool checked_ = false;
  bool unreachable_ = false;
  MemoryStore fallback_;
};

struct Current {
  std::mutex mu;
  std::shared_ptr<Store> store;
};

Current& current() {
  // Allocated once and never deleted, so it stays reachable even while statics are destroyed at
  // exit.
  static auto* c = new Current;
  return *c;
}

}  // namespace

struct MemoryStore::Impl {
  std::mutex mu;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> items;
};

// Copies of a MemoryStore copy this shared pointer, so they share one Impl and one set of items.
std::shared_ptr<MemoryStore::Impl> MemoryStore::make_impl() { return std::make_shared<Impl>(); }

bool MemoryStore::set(std::string_view account, std::string_view password) {
  std::lock_guard lock(impl_->mu);
  if (password.empty())
    impl_->items.erase(std::string(account));
  else
    impl_->items[std::string(account)] = std::string(password);
  return true;
}

std::optional<std::string> MemoryStore::get(std::string_view account) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->items.find(account);
  if (it == impl_->items.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<Store> secret_service_store() { return std::make_shared<SecretServiceStore>(); }

std::shared_ptr<Store> store() {
  Current& c = current();
  std::lock_guard lock(c.mu);
  // The store is built on first use, so a set_store made before any call means the Secret Service
  // store is never created.
  if (!c.store) c.store = secret_service_store();
  return c.store;
}

void set_store(std::shared_ptr<Store> s) {
  Current& c = current();
  std::lock_guard lock(c.mu);
  c.store = std::move(s);
}

bool set_password(std::string_view account, std::string_view password) {
  return store()->set(account, password);
}

std::optional<std::string> get_password(std::string_view account) { return store()->get(account); }

}  // namespace pelm::platform::keychain
