/*
 * Persists the server's metadata in one SQLite database: accounts with salted password hashes,
 * per-path ACLs, link passwords, custom attributes, subscriptions, file locks and mailbox
 * messages. Each query method takes mu_ and runs its SQL through Stmt, which prepares, binds
 * positional parameters, steps and finalises one statement, throwing MetaError on any SQLite
 * failure. Ordered lists carry a pos column so reads return insertion order, and the replace_
 * methods rewrite a whole list inside a transaction. Rows are keyed by owner plus path, and
 * forget_subtree removes a path's metadata together with everything below it.
 */
#include "meta_store.h"

#include <sqlite3.h>

#include <openssl/evp.h>

#include "sessions.h"

namespace tolma_server {
namespace {

// The schema runs on every open; IF NOT EXISTS keeps existing tables and data, while WAL and
// synchronous NORMAL are applied each time.
const char* kSchema = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
CREATE TABLE IF NOT EXISTS accounts(
  name TEXT PRIMARY KEY, salt TEXT NOT NULL, pw_hash TEXT NOT NULL, real_name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS acl(
  owner TEXT NOT NULL, path TEXT NOT NULL, account TEXT NOT NULL, rights TEXT NOT NULL,
  pos INTEGER NOT NULL, PRIMARY KEY(owner, path, account));
CREATE TABLE IF NOT EXISTS link_passwords(
  owner TEXT NOT NULL, path TEXT NOT NULL, password TEXT NOT NULL, key_form INTEGER NOT NULL,
  PRIMARY KEY(owner, path));
CREATE TABLE IF NOT EXISTS custom_attrs(
  owner TEXT NOT NULL, path TEXT NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL,
  pos INTEGER NOT NULL, PRIMARY KEY(owner, path, name));
CREATE TABLE IF NOT EXISTS subscriptions(
  account TEXT NOT NULL, target TEXT NOT NULL, pos INTEGER NOT NULL,
  PRIMARY KEY(account, target));
CREATE TABLE IF NOT EXISTS locks(
  owner TEXT NOT NULL, path TEXT NOT NULL, token TEXT NOT NULL, holder TEXT NOT NULL,
  owner_text TEXT NOT NULL, expires_text TEXT NOT NULL, expires_at INTEGER NOT NULL,
  PRIMARY KEY(owner, path));
CREATE TABLE IF NOT EXISTS messages(
  uid INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL, sender TEXT NOT NULL,
  subject TEXT NOT NULL, body TEXT NOT NULL, block TEXT NOT NULL, seen INTEGER NOT NULL);
)sql";

// Returns the SHA-256 of "salt:password" as lowercase hex, two digits per byte (0x3f becomes
// "3f"), 64 characters in all.
std::string hash_password(const std::string& salt, const std::string& password) {
  std::string input = salt + ":" + password;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// "a/b" -> "a/b/%" with LIKE wildcards in the path escaped by "\".
std::string below_pattern(const std::string& path) {
  std::string out;
  // Escaping stops "a_b" from matching a sibling such as "axb/..." through the single-character
  // wildcard: "a_b" becomes "a\_b/%".
  for (char c : path) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "/%";
}

}  // namespace

// One prepared statement; binds positional parameters, steps rows, finalises.
class MetaStore::Stmt {
 public:
  // A failed prepare throws from the constructor, so no half-built Stmt is ever stepped.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
      throw MetaError(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(st_); }
  // Copying is deleted because each Stmt finalises its statement exactly once, in the destructor.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  template <typename... Args>
  Stmt& bind(const Args&... args) {
    int i = 1;
    (bind_one(i++, args), ...);
    return *this;
  }
  // True while a row is available.
  bool step() {
    // Any result other than a row or done, such as busy after the timeout or a constraint failure,
    // becomes a MetaError carrying SQLite's message.
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw MetaError(std::string("step: ") + sqlite3_errmsg(db_));
  }
  std::string text(int col) const {
    // A NULL column yields an empty string; otherwise the length comes from sqlite3_column_bytes,
    // so embedded zero bytes survive.
    auto* p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
             : std::string();
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }

 private:
  void bind_one(int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the bound value may be a temporary, such as
    // a computed hash, that ends before step().
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  void bind_one(int i, const char* s) { sqlite3_bind_text(st_, i, s, -1, SQLITE_TRANSIENT); }
  void bind_one(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
  // int and bool are widened to 64-bit integers, with booleans stored as 1 or 0.
  void bind_one(int i, int v) { sqlite3_bind_int64(st_, i, v); }
  void bind_one(int i, bool v) { sqlite3_bind_int64(st_, i, v ? 1 : 0); }

  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

MetaStore::MetaStore(const std::filesystem::path& db_file) {
  // sqlite3_open may hand back a handle even when it fails, so the handle is closed before
  // throwing; a null handle means the allocation itself failed.
  if (sqlite3_open(db_file.c_str(), &db_) != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw MetaError("cannot open " + db_file.string() + ": " + msg);
  }
  // Password hashes and link passwords live here: readable by the owner only.
  std::error_code ec;
  // The permission change's error is captured in ec and ignored, so the store still opens where
  // permissions cannot be set.
  std::filesystem::permissions(db_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  // A statement waits up to 5000 ms for other connections holding the database lock before
  // reporting busy.
  sqlite3_busy_timeout(db_, 5000);
  exec(kSchema);
}

MetaStore::~MetaStore() { sqlite3_close(db_); }

void MetaStore::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw MetaError(msg);
  }
}

void MetaStore::upsert_account(const std::string& name, const std::string& password,
                               const std::string& real_name) {
  // A fresh salt on every call means setting the same password again stores a different hash.
  std::string salt = random_token(16);
  std::lock_guard lock(mu_);
  // On an existing name the update reuses the bound ?2 to ?4, replacing salt, hash and real name
  // together.
  Stmt(db_,
       "INSERT INTO accounts(name, salt, pw_hash, real_name) VALUES(?1, ?2, ?3, ?4) "
       "ON CONFLICT(name) DO UPDATE SET salt=?2, pw_hash=?3, real_name=?4")
      .bind(name, salt, hash_password(salt, password), real_name)
      .step();
}

std::optional<Account> MetaStore::account(const std::string& name) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT name, real_name FROM accounts WHERE name=?1");
  st.bind(name);
  if (!st.step()) return std::nullopt;
  return Account{st.text(0), st.text(1)};
}

bool MetaStore::check_password(const std::string& name, const std::string& password) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT salt, pw_hash FROM accounts WHERE name=?1");
  st.bind(name);
  if (!st.step()) return false;
  // An unknown account and a wrong password both return false.
  return hash_password(st.text(0), password) == st.text(1);
}

std::vector<Account> MetaStore::accounts() {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT name, real_name FROM accounts ORDER BY name");
  std::vector<Account> out;
  while (st.step()) out.push_back({st.text(0), st.text(1)});
  return out;
}

std::vector<AclEntry> MetaStore::acl(const std::string& owner, const std::string& path) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT account, rights FROM acl WHERE owner=?1 AND path=?2 ORDER BY pos");
  st.bind(owner, path);
  std::vector<AclEntry> out;
  while (st.step()) out.push_back({st.text(0), st.text(1)});
  return out;
}

void MetaStore::replace_acl(const std::string& owner, const std::string& path,
                            const std::vector<AclEntry>& entries) {
  std::lock_guard lock(mu_);
  // The mutex is held from BEGIN to COMMIT, so no statement from another method on this connection
  // lands inside the transaction.
  exec("BEGIN");
  try {
    Stmt(db_, "DELETE FROM acl WHERE owner=?1 AND path=?2").bind(owner, path).step();
    int pos = 0;
    // Positions run 0, 1, 2 in the given order; a duplicate account in entries updates the rights
    // of its first row and keeps that row's position.
    for (const auto& e : entries)
      Stmt(db_,
           "INSERT INTO acl(owner, path, account, rights, pos) VALUES(?1, ?2, ?3, ?4, ?5) "
           "ON CONFLICT(owner, path, account) DO UPDATE SET rights=?4")
          .bind(owner, path, e.account, e.rights, pos++)
          .step();
    exec("COMMIT");
  } catch (...) {
    // Any failure rolls back, restoring the old list, and is rethrown to the caller.
    exec("ROLLBACK");
    throw;
  }
}

void MetaStore::set_acl_entry(const std::string& owner, const std::string& path,
                              const AclEntry& entry) {
  std::lock_guard lock(mu_);
  // A new account gets the position after the path's highest (0 for an empty list, 3 after 0 to
  // 2); an existing one keeps its position and only its rights change.
  Stmt(db_,
       "INSERT INTO acl(owner, path, account, rights, pos) VALUES(?1, ?2, ?3, ?4, "
       "(SELECT COALESCE(MAX(pos) + 1, 0) FROM acl WHERE owner=?1 AND path=?2)) "
       "ON CONFLICT(owner, path, account) DO UPDATE SET rights=?4")
      .bind(owner, path, entry.account, entry.rights)
      .step();
}

std::vector<std::pair<std::string, std::string>> MetaStore::acl_entries_for(
    const std::string& owner, const std::string& account) {
  std::lock_guard lock(mu_);
  // Returns each path of owner where account has an entry, in no set order since the query has no
  // ORDER BY.
  Stmt st(db_, "SELECT path, rights FROM acl WHERE owner=?1 AND account=?2");
  st.bind(owner, account);
  std::vector<std::pair<std::string, std::string>> out;
  while (st.step()) out.emplace_back(st.text(0), st.text(1));
  return out;
}

std::vector<MetaStore::AclRow> MetaStore::all_acl() {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT owner, path, account, rights FROM acl ORDER BY owner, path, pos");
  std::vector<AclRow> out;
  while (st.step()) out.push_back({st.text(0), st.text(1), st.text(2), st.text(3)});
  return out;
}

std::optional<LinkPassword> MetaStore::link_password(const std::string& owner,
                                                     const std::string& path) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT password, key_form FROM link_passwords WHERE owner=?1 AND path=?2");
  st.bind(owner, path);
  if (!st.step()) return std::nullopt;
  // key_form is stored as an integer and read back as true for any nonzero value.
  return LinkPassword{st.text(0), st.integer(1) != 0};
}

void MetaStore::set_link_password(const std::string& owner, const std::string& path,
                                  const std::optional<LinkPassword>& pwd) {
  std::lock_guard lock(mu_);
  // A nullopt password deletes the stored one; otherwise it is inserted or overwritten.
  if (!pwd) {
    Stmt(db_, "DELETE FROM link_passwords WHERE owner=?1 AND path=?2").bind(owner, path).step();
    return;
  }
  Stmt(db_,
       "INSERT INTO link_passwords(owner, path, password, key_form) VALUES(?1, ?2, ?3, ?4) "
       "ON CONFLICT(owner, path) DO UPDATE SET password=?3, key_form=?4")
      .bind(owner, path, pwd->password, pwd->key_form)
      .step();
}

AttrList MetaStore::custom_attrs(const std::string& owner, const std::string& path) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT name, value FROM custom_attrs WHERE owner=?1 AND path=?2 ORDER BY pos");
  st.bind(owner, path);
  AttrList out;
  while (st.step()) out.emplace_back(st.text(0), st.text(1));
  return out;
}

void MetaStore::replace_custom_attrs(const std::string& owner, const std::string& path,
                                     const AttrList& attrs) {
  std::lock_guard lock(mu_);
  exec("BEGIN");
  try {
    Stmt(db_, "DELETE FROM custom_attrs WHERE owner=?1 AND path=?2").bind(owner, path).step();
    int pos = 0;
    for (const auto& [name, value] : attrs)
      Stmt(db_,
           "INSERT INTO custom_attrs(owner, path, name, value, pos) VALUES(?1, ?2, ?3, ?4, ?5) "
           "ON CONFLICT(owner, path, name) DO UPDATE SET value=?4")
          .bind(owner, path, name, value, pos++)
          .step();
    exec("COMMIT");
  } catch (...) {
    exec("ROLLBACK");
    throw;
  }
}

std::vector<std::string> MetaStore::subscriptions(const std::string& account) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT target FROM subscriptions WHERE account=?1 ORDER BY pos");
  st.bind(account);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(0));
  return out;
}

void MetaStore::add_subscription(const std::string& account, const std::string& target) {
  std::lock_guard lock(mu_);
  // INSERT OR IGNORE leaves an existing subscription and its position untouched, so repeating a
  // subscription does not move it to the end.
  Stmt(db_,
       "INSERT OR IGNORE INTO subscriptions(account, target, pos) VALUES(?1, ?2, "
       "(SELECT COALESCE(MAX(pos) + 1, 0) FROM subscriptions WHERE account=?1))")
      .bind(account, target)
      .step();
}

std::vector<std::pair<std::string, std::string>> MetaStore::all_subscriptions() {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT account, target FROM subscriptions ORDER BY account, pos");
  std::vector<std::pair<std::string, std::string>> out;
  while (st.step()) out.emplace_back(st.text(0), st.text(1));
  return out;
}

namespace {
// The trailing space lets a WHERE or ORDER BY clause be appended directly; the column order
// matches the field order both lock readers build LockRecord from.
constexpr const char* kLockColumns =
    "SELECT owner, path, token, holder, owner_text, expires_text, expires_at FROM locks ";
}  // namespace

std::optional<LockRecord> MetaStore::lock(const std::string& owner, const std::string& path) {
  std::lock_guard lock(mu_);
  Stmt st(db_, (std::string(kLockColumns) + "WHERE owner=?1 AND path=?2").c_str());
  st.bind(owner, path);
  if (!st.step()) return std::nullopt;
  return LockRecord{st.text(0), st.text(1), st.text(2), st.text(3),
                    st.text(4), st.text(5), st.integer(6)};
}

void MetaStore::put_lock(const LockRecord& l) {
  std::lock_guard lock(mu_);
  // INSERT OR REPLACE overwrites any lock already stored for the same owner and path, whatever its
  // token.
  Stmt(db_,
       "INSERT OR REPLACE INTO locks(owner, path, token, holder, owner_text, expires_text, "
       "expires_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)")
      .bind(l.owner, l.path, l.token, l.holder, l.owner_text, l.expires_text, l.expires_at)
      .step();
}

void MetaStore::remove_lock(const std::string& owner, const std::string& path, const std::string& token) {
  std::lock_guard lock(mu_);
  // An empty token removes the lock unconditionally; otherwise only a lock with that exact token
  // goes, and a mismatch deletes nothing without error.
  if (token.empty())
    Stmt(db_, "DELETE FROM locks WHERE owner=?1 AND path=?2").bind(owner, path).step();
  else
    Stmt(db_, "DELETE FROM locks WHERE owner=?1 AND path=?2 AND token=?3").bind(owner, path, token).step();
}

std::vector<LockRecord> MetaStore::all_locks() {
  std::lock_guard lock(mu_);
  Stmt st(db_, (std::string(kLockColumns) + "ORDER BY owner, path").c_str());
  std::vector<LockRecord> out;
  while (st.step())
    out.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.text(5),
                   st.integer(6)});
  return out;
}

std::int64_t MetaStore::add_message(const MailMessage& m) {
  std::lock_guard lock(mu_);
  Stmt(db_,
       "INSERT INTO messages(account, sender, subject, body, block, seen) "
       "VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(m.account, m.from, m.subject, m.body, m.block, m.seen)
      .step();
  // Because uid is the INTEGER PRIMARY KEY, the last insert rowid is the new message's uid; the
  // held mutex keeps another insert from changing it before it is read.
  return sqlite3_last_insert_rowid(db_);
}

std::vector<MailMessage> MetaStore::messages(const std::string& account) {
  std::lock_guard lock(mu_);
  Stmt st(db_,
          "SELECT uid, account, sender, subject, body, block, seen FROM messages "
          "WHERE account=?1 ORDER BY uid");
  st.bind(account);
  std::vector<MailMessage> out;
  while (st.step())
    out.push_back({st.integer(0), st.text(1), st.text(2), st.text(3), st.text(4), st.text(5),
                   st.integer(6) != 0});
  return out;
}

bool MetaStore::mark_seen(const std::string& account, std::int64_t uid) {
  std::lock_guard lock(mu_);
  Stmt(db_, "UPDATE messages SET seen=1 WHERE account=?1 AND uid=?2").bind(account, uid).step();
  // Counts rows matched by account and uid, so another account's message gives false while an
  // already seen message still gives true.
  return sqlite3_changes(db_) > 0;
}

std::vector<std::pair<std::string, LinkPassword>> MetaStore::link_passwords(const std::string& owner) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT path, password, key_form FROM link_passwords WHERE owner=?1 ORDER BY path");
  st.bind(owner);
  std::vector<std::pair<std::string, LinkPassword>> out;
  while (st.step()) out.emplace_back(st.text(0), LinkPassword{st.text(1), st.integer(2) != 0});
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> MetaStore::message_counts() {
  std::lock_guard lock(mu_);
  // Accounts without messages are absent from the result rather than listed with zero.
  Stmt st(db_, "SELECT account, COUNT(*) FROM messages GROUP BY account ORDER BY account");
  std::vector<std::pair<std::string, std::int64_t>> out;
  while (st.step()) out.emplace_back(st.text(0), st.integer(1));
  return out;
}

void MetaStore::forget_subtree(const std::string& owner, const std::string& path) {
  // An empty path names the whole storage and is refused before the mutex is taken.
  if (path.empty()) throw MetaError("refusing to forget a whole storage");
  std::string below = below_pattern(path);
  std::lock_guard lock(mu_);
  // For "a/b" each table loses rows at "a/b" and under "a/b/", but "a/bc" stays; subscriptions and
  // messages are not touched.
  for (const char* table : {"acl", "link_passwords", "custom_attrs", "locks"}) {
    std::string sql = std::string("DELETE FROM ") + table +
                      " WHERE owner=?1 AND (path=?2 OR path LIKE ?3 ESCAPE '\\')";
    Stmt(db_, sql.c_str()).bind(owner, path, below).step();
  }
}

}  // namespace tolma_server
