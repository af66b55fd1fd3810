// What the engine needs of the share-invitation scanner: its pending list,
// dismissing and accepting an invitation. The scanner module implements it.
//
// Thread-safety: implementations are called from the main thread and popup
// threads; the engine serialises calls with its scanner mutex.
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
};

}  // namespace pelm::sync
