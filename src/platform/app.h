// The application object: the main thread's event poll and the main
// dispatch queue. Blocks queued from any thread run on the main thread while
// it polls; the poll never waits. On Linux there is no window server to talk
// to: the events are the queued blocks, and the components that need a turn
// on the main thread (the headless status item publishing its state) hook
// into the poll.
//
// Thread-safety: `dispatch_main` from any thread; everything else from the
// main thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace pelm::platform::app {

class App {
 public:
  // Accessory application (no Dock icon, no application menu). No effect
  // where the platform has no such notion.
  void set_activation_policy_accessory() {}
  void finish_launching() {}

  // Queues `block` to run on the main thread during a later poll.
  void dispatch_main(std::function<void()> block);

  // Runs one queued block; false when the queue was empty (the poll then
  // also gives the hooks their turn). Never waits.
  bool poll_event();

  // Work that runs on every empty poll, on the main thread.
  void add_idle_hook(std::function<void()> hook);

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::function<void()>> hooks_;  // main thread only
};

// The process's application object (never destroyed).
App& shared();

}  // namespace pelm::platform::app
