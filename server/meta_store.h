// Metadata of tolma-server in one SQLite database inside the data directory:
// accounts, access lists, link passwords, custom attributes, subscriptions,
// locks and mailbox messages. File contents are not here; they are plain files
// (see storage.h). Paths are always (owner account, path inside its storage).
//
// Thread-safety: every method may be called from any thread; the one
// connection is guarded by a mutex held for the statement only.
// Errors: a failing statement throws MetaError (the HTTP layer turns it into
// an error reply); opening a database that cannot be opened throws too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace tolma_server {

struct MetaError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Account {
  std::string name;
  std::string real_name;
};

struct AclEntry {
  std::string account;
  std::string rights;
};

struct LinkPassword {
  std::string password;
  bool key_form = false;
};

struct LockRecord {
  std::string owner;  // storage owner
  std::string path;   // path inside the owner's storage
  std::string token;
  std::string holder;       // account that took the lock
  std::string owner_text;   // the owner text the locker sent
  std::string expires_text; // the expiry text the locker sent
  std::int64_t expires_at = 0;  // the same as Unix seconds
};

struct MailMessage {
  std::int64_t uid = 0;
  std::string account;
  std::string from;
  std::string subject;
  std::string body;   // HTML body
  std::string block;  // attached sync request block (markup), may be empty
  bool seen = false;
};

using AttrList = std::vector<std::pair<std::string, std::string>>;

class MetaStore {
 public:
  explicit MetaStore(const std::filesystem::path& db_file);
  ~MetaStore();
  MetaStore(const MetaStore&) = delete;
  MetaStore& operator=(const MetaStore&) = delete;

  // Accounts. `upsert_account` creates the account or replaces its password
  // and real name.
  void upsert_account(const std::string& name, const std::string& password,
                      const std::string& real_name);
  std::optional<Account> account(const std::string& name);
  bool check_password(const std::string& name, const std::string& password);
  std::vector<Account> accounts();

  // Access lists, in their stored order.
  std::vector<AclEntry> acl(const std::string& owner, const std::string& path);
  void replace_acl(const std::string& owner, const std::string& path,
                   const std::vector<AclEntry>& entries);
  void set_acl_entry(const std::string& owner, const std::string& path, const AclEntry& entry);
  // (path, rights) of every entry for `account` in the owner's storage.
  std::vector<std::pair<std::string, std::string>> acl_entries_for(const std::string& owner,
                                                                   const std::string& account);
  struct AclRow {
    std::string owner, path, account, rights;
  };
  std::vector<AclRow> all_acl();

  std::optional<LinkPassword> link_password(const std::string& owner, const std::string& path);
  void set_link_password(const std::string& owner, const std::string& path,
                         const std::optional<LinkPassword>& pwd);

  AttrList custom_attrs(const std::string& owner, const std::string& path);
  void replace_custom_attrs(const std::string& owner, const std::string& path,
                            const AttrList& attrs);

  std::vector<std::string> subscriptions(const std::string& account);
  void add_subscription(const std::string& account, const std::string& target);
  std::vector<std::pair<std::string, std::string>> all_subscriptions();

  std::optional<LockRecord> lock(const std::string& owner, const std::string& path);
  void put_lock(const LockRecord& lock);
  // Removes the lock on the item; with a token, only a lock with that token
  // (so a lapsed lock can be dropped without racing a new one).
  void remove_lock(const std::string& owner, const std::string& path, const std::string& token = {});
  std::vector<LockRecord> all_locks();

  std::int64_t add_message(const MailMessage& msg);
  std::vector<MailMessage> messages(const std::string& account);
  // Marks a message of the account read; false when there is no such message.
  bool mark_seen(const std::string& account, std::int64_t uid);
  // Items of the owner that carry a link password.
  std::vector<std::pair<std::string, LinkPassword>> link_passwords(const std::string& owner);
  std::vector<std::pair<std::string, std::int64_t>> message_counts();

  // Forgets every record about the item and everything below it (after a
  // removal). `path` "" would forget the whole storage and is refused.
  void forget_subtree(const std::string& owner, const std::string& path);

 private:
  class Stmt;
  void exec(const char* sql);

  std::mutex mu_;
  sqlite3* db_ = nullptr;
};

}  // namespace tolma_server
