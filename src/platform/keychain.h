// The password store. On Linux it is the desktop's Secret Service (through
// libsecret); where no Secret Service can be reached the password is kept in
// this process's memory only, and the log says so once. A password is never
// written anywhere in the clear.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelm::platform::keychain {

// One place where passwords are kept, by account key.
class Store {
 public:
  virtual ~Store() = default;
  // Stores the password of `account`; an empty password removes the item.
  // False when the store refused.
  virtual bool set(std::string_view account, std::string_view password) = 0;
  // The password of `account`; nothing when there is no item.
  virtual std::optional<std::string> get(std::string_view account) = 0;
};

// A store in this process's memory.
class MemoryStore final : public Store {
 public:
  bool set(std::string_view account, std::string_view password) override;
  std::optional<std::string> get(std::string_view account) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_ = make_impl();
  static std::shared_ptr<Impl> make_impl();
};

// The Secret Service through libsecret, falling back to a MemoryStore (with
// one warning in the log) when the service cannot be reached.
std::shared_ptr<Store> secret_service_store();

// The store the program uses; the Secret Service unless replaced (tests).
std::shared_ptr<Store> store();
void set_store(std::shared_ptr<Store> s);

// Shorthands over store().
bool set_password(std::string_view account, std::string_view password);
std::optional<std::string> get_password(std::string_view account);

}  // namespace pelm::platform::keychain
