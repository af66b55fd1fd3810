/*
 * Mirrors the progress record onto a status panel once per main-loop pass. The panel is shown on a
 * show request and hidden once hide_at has passed. The texts are copied only while the record is
 * dirty.
 */
#include "progress/window.h"

#include <string>

namespace pelm::progress {

ProgressWindow ProgressWindow::create(std::shared_ptr<platform::status::Panel> panel) {
  panel->hide();
  panel->set_title("Syncing...");
  panel->set_progress(100, 0);
  panel->set_detail("");
  panel->set_log("");
  return ProgressWindow(std::move(panel));
}

void ProgressWindow::update(const SharedProgress& p) {
  const auto now = p->clock->steady_now();
  std::lock_guard lock(p->mu);
  ProgressData& d = p->data;
  // The user may have closed the panel.
  if (visible_ && !panel_->on_screen()) visible_ = false;

  // Hiding wins over everything else: dirty is cleared without pushing the texts, so changes made
  // during the delay are never drawn.
  if (d.hide_at && now >= *d.hide_at) {
    if (visible_) {
      panel_->hide();
      visible_ = false;
    }
    d.hide_at.reset();
    d.dirty = false;
    return;
  }
  if (d.show_requested && !visible_) {
    panel_->show();
    visible_ = true;
    d.show_requested = false;
  }
  if (d.dirty) {
    d.dirty = false;
    panel_->set_title(d.status);
    // Below two files the maximum is 1, so an empty pass shows 0 of 1 and one finished file a full
    // bar. A pass of 5 with 2 done shows 2 of 5.
    panel_->set_progress(d.total < 2 ? 1.0 : static_cast<double>(d.total), static_cast<double>(d.done));
    panel_->set_detail(d.detail);
    std::string log;
    for (const auto& name : d.log) {
      if (!log.empty()) log += '\n';
      log += "✓ " + name;
    }
    panel_->set_log(log);
  }
}

}  // namespace pelm::progress
