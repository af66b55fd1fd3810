// The floating progress panel: shows the progress record, comes up when work
// starts and hides itself a few seconds after a pass ends.
//
// Thread-safety: main thread only. `update` locks the record while it copies
// the texts into the panel.
#pragma once

#include <memory>

#include "platform/status_item.h"
#include "progress/progress.h"

namespace pelm::progress {

class ProgressWindow {
 public:
  // The panel starts hidden with its initial texts.
  static ProgressWindow create(std::shared_ptr<platform::status::Panel> panel);

  // Brings the panel in line with the record (called every main-loop pass).
  void update(const SharedProgress& p);

  bool visible() const { return visible_; }

 private:
  explicit ProgressWindow(std::shared_ptr<platform::status::Panel> panel) : panel_(std::move(panel)) {}

  std::shared_ptr<platform::status::Panel> panel_;
  bool visible_ = false;
};

}  // namespace pelm::progress
