// End-to-end fixture for the sync engine: tolma-server in-process on a
// sandbox directory with the accounts alice and bob, and for each account a
// real session client, a state store, a sync folder on disk, a fake clock,
// a fake script runner, an engine and a lock manager.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/fs.h"
#include "file_locks/file_locks.h"
#include "progress/progress.h"
#include "server.h"
#include "state/state.h"
#include "support/fake_runner.h"
#include "support/temp_dir.h"
#include "sync/remote.h"
#include "sync/sync.h"
#include "tolma/tolma.h"

namespace pelm::test_support {

namespace fs = std::filesystem;

// Reading a file that does not exist yields "<missing>" rather than an empty string, so an
// assertion against expected content fails with a visible value and an absent file cannot pass as
// empty content.
inline std::string slurp(const fs::path& p) { return common::read_file(p).value_or("<missing>"); }

// The parent folders are created first because an ofstream cannot create them. Truncation matters:
// without it, a shorter rewrite would keep the tail of the old bytes and the engine would see
// mixed content.
inline void spit(const fs::path& p, std::string_view bytes) {
  common::create_dirs(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// One account's client side.
struct Side {
  std::string user, password;
  fs::path folder;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<tolma::TolmaClient> client;
  std::shared_ptr<sync::Remote> remote;
  std::shared_ptr<state::SyncState> state;
  progress::SharedProgress progress;
  // Each Side gets its own FakeRunner unless one is swapped in later, so the commands recorded for
  // alice and bob never mix.
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<sync::SyncEngine> engine;
  std::shared_ptr<file_locks::FileLockManager> locks;

  fs::path local(std::string_view rel) const { return folder / rel; }
  // A local change as the watcher reports it.
  void create(std::string_view rel, std::string_view bytes) {
    spit(local(rel), bytes);
    engine->on_local_created(rel);
  }
  void modify(std::string_view rel, std::string_view bytes) {
    spit(local(rel), bytes);
    engine->on_local_modified(rel);
  }
  void remove(std::string_view rel) {
    // The error_code overload keeps a missing path from throwing, so the engine is still told of
    // the deletion when nothing was there to remove.
    std::error_code ec;
    fs::remove_all(local(rel), ec);
    engine->on_local_deleted(rel);
  }
  // Returns an empty optional when the state store has no row for the path; the tests use that to
  // check that a path was never recorded.
  std::optional<state::SyncEntry> row(std::string_view path) const { return state->get(path); }
};

class EngineEnv : public ::testing::Test {
 protected:
  // The server keeps its data under the fixture's temp dir in "server", and on_server depends on
  // that layout. adjust runs after the defaults and before construction, so a subclass can change
  // any option. If start fails, the ASSERT ends SetUp before any side is made.
  void SetUp() override {
    tolma_server::ServerOptions opt;
    opt.data_dir = dir.path() / "server";
    opt.users = {{"alice", "secret", "Alice Smith"}, {"bob", "hunter2", ""}};
    opt.admin_token = "token";
    adjust(opt);
    server = std::make_unique<tolma_server::TolmaServer>(std::move(opt));
    auto port = server->start();
    ASSERT_TRUE(port) << port.error();
    alice = make_side("alice", "secret");
    bob = make_side("bob", "hunter2");
  }

  virtual void adjust(tolma_server::ServerOptions&) {}

  // A side with its own engine; `wrap` may put a decorator around the remote.
  Side make_side(const std::string& user, const std::string& password, std::string_view remote_root = "",
                 const std::vector<std::string>& excluded = {},
                 std::function<std::shared_ptr<sync::Remote>(std::shared_ptr<sync::Remote>)> wrap = {},
                 std::shared_ptr<FakeClock> clock = nullptr) {
    Side s;
    s.user = user;
    s.password = password;
    s.folder = dir.path() / ("sync-" + user + "-" + std::to_string(++sides_));
    common::create_dirs(s.folder);
    // A clock passed in is shared by the client, progress, engine and lock manager, so advancing
    // it moves all of them together.
    s.clock = clock ? clock : std::make_shared<FakeClock>();
    s.client = tolma::TolmaClient::create(server->url(), s.clock);
    auto login = s.client->login(user, password);
    // EXPECT rather than ASSERT, because an ASSERT cannot return a value from a function that
    // returns a Side. A failed login is recorded and the side is still built.
    EXPECT_TRUE(login) << (login ? "" : login.error().message);
    s.remote = sync::tolma_remote(s.client);
    // The wrapper is applied before the engine and lock manager receive the remote, so every call
    // from both goes through the decorator.
    if (wrap) s.remote = wrap(s.remote);
    s.state = state::SyncState::open(dir.path() / ("state-" + user + "-" + std::to_string(sides_) + ".db"));
    s.progress = progress::new_shared(s.clock);
    s.engine = sync::SyncEngine::create(s.remote, s.state, s.folder, s.progress, remote_root, excluded, s.clock,
                                        s.runner);
    s.locks = file_locks::FileLockManager::create(s.remote, s.clock);
    s.engine->set_file_lock_mgr(s.locks);
    return s;
  }

  // The server's copy of a file in an account's own storage.
  fs::path on_server(const std::string& account, std::string_view path) const {
    // Mirrors the server's on-disk layout under its data dir. Writing or removing files here
    // changes the server's content without going through any client.
    return dir.path() / "server" / "accounts" / account / "files" / path;
  }
  void server_put(const std::string& account, std::string_view path, std::string_view bytes) {
    spit(on_server(account, path), bytes);
  }
  bool server_has(const std::string& account, std::string_view path) const {
    return fs::exists(on_server(account, path));
  }
  // Grants the rights on the server's service directly and, by default, subscribes the recipient
  // to "~owner/path". A failed ASSERT here returns only from this helper.
  void share(const std::string& owner, const std::string& path, const std::string& with, const std::string& rights,
             bool subscribe = true) {
    ASSERT_TRUE(server->service().grant(owner, path, with, rights));
    if (subscribe) {
      ASSERT_TRUE(server->service().subscribe(with, "~" + owner + "/" + path));
    }
  }
  // Builds one Fault and pushes it onto the server service's fault queue. sync_pull_test uses
  // fault("download", 1, 503) to make the next pull fail.
  void fault(std::string kind, int count, int status, bool drop = false, std::string body = "") {
    tolma_server::Fault f;
    f.kind = std::move(kind);
    f.count = count;
    f.status = status;
    f.drop = drop;
    f.body = std::move(body);
    server->service().faults().push(f);
  }

  // dir is declared first, so it is destroyed last. The sides and the server are gone before the
  // temporary tree is removed.
  TempDir dir;
  std::unique_ptr<tolma_server::TolmaServer> server;
  Side alice, bob;

 private:
  int sides_ = 0;
};

}  // namespace pelm::test_support
