/*
 * Each poll takes at most one queued block under the mutex and runs it after unlocking, so a block
 * may queue more work. The idle hooks run only when the queue was empty.
 */
#include "platform/app.h"

namespace pelm::platform::app {

void App::dispatch_main(std::function<void()> block) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(block));
}

bool App::poll_event() {
  std::function<void()> block;
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      block = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  if (block) {
    block();
    return true;
  }
  for (auto& hook : hooks_) hook();
  return false;
}

void App::add_idle_hook(std::function<void()> hook) { hooks_.push_back(std::move(hook)); }

App& shared() {
  static auto* app = new App;
  return *app;
}

}  // namespace pelm::platform::app
