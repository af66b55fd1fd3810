// What the rest of the application needs of the share-invitation scanner:
// the engine reads its pending list, dismisses and accepts invitations; the
// server event loop hands it mailbox and task events. The scanner module
// implements it.
//
// Thread-safety: implementations are called from the main thread, popup
// threads and the event-loop thread; they guard their own state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"

namespace pelm::sync {

// A pending invitation: its id, who sent it, the mail subject, the shared
// folder's name and server path, and the request block it came with.
struct ShareInvite {
  std::string uid, sender, subject, name, path, request;
};

class InviteScanner {
 public:
  virtual ~InviteScanner() = default;
  virtual std::vector<ShareInvite> pending() = 0;
  virtual Status dismiss(std::string_view uid) = 0;
  // Subscribes the invitation's folder; returns its server path.
  virtual Result<std::string> accept(std::string_view uid) = 0;

  // Event side, called by the server event loop.
  // A new server session began: mailbox state must be discovered again.
  virtual void on_new_session() = 0;
  // The INBOX or its shares view changed.
  virtual void on_inbox_event() = 0;
  // A poll reply holding task events (the whole reply text).
  virtual void on_task_events(std::string_view reply) = 0;
  // Called after every poll reply; the scanner decides whether a periodic
  // helper scan is due.
  virtual void maybe_periodic_helper_scan() = 0;
};

}  // namespace pelm::sync
