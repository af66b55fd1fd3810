// The popup that offers a newly found share invitation: Accept subscribes
// the folder and pulls it through the engine, Dismiss drops the invitation.
//
// Thread-safety: blocks its caller while the dialog is open; the
// new-invitation callback runs each popup on a thread of its own.
#pragma once

#include <string_view>

#include "platform/commands.h"
#include "sync/sync.h"

namespace pelm::share_invites {

// The answer to a question with the buttons "Dismiss" and "Accept". No
// answer: the script runner could not run or reported neither button.
enum class Choice { Accept, Dismiss, NoAnswer };
Choice ask_accept(platform::commands::Runner& runner, std::string_view title, std::string_view message);

// Asks about the invitation and accepts or dismisses it. Without an answer
// the invitation stays pending (a dialog that could not be shown is not a
// dismissal); failures are logged and leave it pending too.
void show_invite_popup(platform::commands::Runner& runner, const sync::ShareInvite& invite,
                       sync::SyncEngine& engine);

}  // namespace pelm::share_invites
