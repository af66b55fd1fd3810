// A Remote that forwards every call to another one; tests override single
// calls to count them or to change one answer (LevelDB's EnvWrapper idea).
#pragma once

#include <memory>

#include "sync/remote.h"

namespace pelm::test_support {

// Each override passes its arguments unchanged to inner_ and returns its result. A subclass that
// overrides one call changes only that call, and all others behave exactly like the wrapped
// remote.
class ForwardingRemote : public sync::Remote {
 public:
  // The shared_ptr keeps the wrapped remote alive for as long as the decorator exists, even when
  // the caller drops its own pointer.
  explicit ForwardingRemote(std::shared_ptr<sync::Remote> inner) : inner_(std::move(inner)) {}

  Result<std::vector<sync::FileEntry>> file_list(std::string_view dir) override { return inner_->file_list(dir); }
  Result<sync::StorageTotals> dir_info(std::string_view dir) override { return inner_->dir_info(dir); }
  Status dir_create(std::string_view p) override { return inner_->dir_create(p); }
  Status dir_remove(std::string_view p) override { return inner_->dir_remove(p); }
  Status file_remove(std::string_view p) override { return inner_->file_remove(p); }
  Result<sync::UploadReport> upload(std::string_view p, const std::filesystem::path& f) override {
    return inner_->upload(p, f);
  }
  Result<sync::DownloadReport> download(std::string_view p, const std::filesystem::path& t) override {
    return inner_->download(p, t);
  }
  Result<std::vector<sync::FileSubscription>> file_sub_list() override { return inner_->file_sub_list(); }
  Result<std::string> get_my_rights(std::string_view p) override { return inner_->get_my_rights(p); }
  // The const queries are forwarded too, so connection state, session generation and user names
  // always come from the inner remote, and a session change made through it shows through the
  // wrapper.
  bool is_connected() const override { return inner_->is_connected(); }
  bool try_relogin() override { return inner_->try_relogin(); }
  std::uint64_t session_generation() const override { return inner_->session_generation(); }
  std::string canonical_username() const override { return inner_->canonical_username(); }
  Result<std::optional<file_locks::FileLockInfo>> file_lock_test(std::string_view p) override {
    return inner_->file_lock_test(p);
  }
  Result<std::string> file_lock_acquire(std::string_view p, std::string_view e, std::string_view o) override {
    return inner_->file_lock_acquire(p, e, o);
  }
  Status file_lock_refresh(std::string_view p, std::string_view t, std::string_view e) override {
    return inner_->file_lock_refresh(p, t, e);
  }
  Status file_lock_release(std::string_view p, std::string_view t) override { return inner_->file_lock_release(p, t); }
  std::string username() const override { return inner_->username(); }

 protected:
  // Protected rather than private, so an override can do its own work and then call inner_, as
  // CountingRemote in sync_cycle_test does.
  std::shared_ptr<sync::Remote> inner_;
};

}  // namespace pelm::test_support
