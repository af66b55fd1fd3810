/*
 * Adapts the session client to the Remote interface the sync engine uses. TolmaRemote forwards
 * every call unchanged to a shared TolmaClient, with the same arguments and results, and adds no
 * state, retries or locking of its own. Because it sits in an unnamed namespace, tolma_remote is
 * the only way to create one.
 */
#include "sync/remote.h"

namespace pelm::sync {
namespace {

class TolmaRemote final : public Remote {
 public:
  explicit TolmaRemote(std::shared_ptr<tolma::TolmaClient> c) : c_(std::move(c)) {}

  Result<std::vector<FileEntry>> file_list(std::string_view dir) override { return c_->file_list(dir); }
  Result<StorageTotals> dir_info(std::string_view dir) override { return c_->dir_info(dir); }
  Status dir_create(std::string_view path) override { return c_->dir_create(path); }
  Status dir_remove(std::string_view path) override { return c_->dir_remove(path); }
  Status file_remove(std::string_view path) override { return c_->file_remove(path); }
  Result<UploadReport> upload(std::string_view path, const std::filesystem::path& local) override {
    return c_->upload(path, local);
  }
  Result<DownloadReport> download(std::string_view path, const std::filesystem::path& target) override {
    return c_->download(path, target);
  }
  Result<std::vector<FileSubscription>> file_sub_list() override { return c_->file_sub_list(); }
  Result<std::string> get_my_rights(std::string_view path) override { return c_->get_my_rights(path); }
  bool is_connected() const override { return c_->is_connected(); }
  bool try_relogin() override { return c_->try_relogin(); }
  std::uint64_t session_generation() const override { return c_->session_generation(); }
  std::string canonical_username() const override { return c_->canonical_username(); }

  // The lock calls and username are not declared in Remote itself; they implement the
  // file_locks::LockClient base, so this adapter can also be passed wherever a LockClient is
  // expected.
  Result<std::optional<file_locks::FileLockInfo>> file_lock_test(std::string_view path) override {
    return c_->file_lock_test(path);
  }
  Result<std::string> file_lock_acquire(std::string_view path, std::string_view expires,
                                        std::string_view owner) override {
    return c_->file_lock_acquire(path, expires, owner);
  }
  Status file_lock_refresh(std::string_view path, std::string_view token, std::string_view expires) override {
    return c_->file_lock_refresh(path, token, expires);
  }
  Status file_lock_release(std::string_view path, std::string_view token) override {
    return c_->file_lock_release(path, token);
  }
  std::string username() const override { return c_->username(); }

 private:
  // Const, so it is never reseated: the adapter keeps the client alive as long as it lives and
  // shares its session with every other holder of the pointer.
  const std::shared_ptr<tolma::TolmaClient> c_;
};

}  // namespace

// Moves the caller's pointer into the adapter, so the returned Remote becomes a co-owner of the
// client.
std::shared_ptr<Remote> tolma_remote(std::shared_ptr<tolma::TolmaClient> client) {
  return std::make_shared<TolmaRemote>(std::move(client));
}

}  // namespace pelm::sync
