/*
 * Asks the user about a share invitation through a script-runner dialog and passes the answer to
 * the sync engine. ask_accept turns the runner's output into a Choice. show_invite_popup then
 * accepts or dismisses the invite by UID and logs the outcome.
 */
#include "share_invites/popup.h"

#include <fmt/format.h>

#include "common/log.h"
#include "sync/dialogs.h"

namespace pelm::share_invites {
namespace {

auto lg() { return log::get("pelm_drive::main"); }

using platform::commands::applescript_escape;
using platform::commands::kScriptRunner;

}  // namespace

Choice ask_accept(platform::commands::Runner& runner, std::string_view title, std::string_view message) {
  // The braces around the button list are doubled so fmt writes them literally; message and title
  // are escaped for AppleScript string literals.
  const std::string script = fmt::format(
      "display dialog \"{}\" with title \"{}\" buttons {{\"Dismiss\", \"Accept\"}} default button \"Accept\" with "
      "icon note",
      applescript_escape(message, true), applescript_escape(title));
  const auto out = runner.run(kScriptRunner, {"-e", script}, {});
  // A failed run gives NoAnswer; otherwise the output is searched for the returned button, Accept
  // first.
  if (!out) return Choice::NoAnswer;
  if (out->out.find("button returned:Accept") != std::string::npos) return Choice::Accept;
  if (out->out.find("button returned:Dismiss") != std::string::npos) return Choice::Dismiss;
  return Choice::NoAnswer;
}

void show_invite_popup(platform::commands::Runner& runner, const sync::ShareInvite& invite,
                       sync::SyncEngine& engine) {
  const std::string message = fmt::format("{} has shared the folder \"{}\" with you.\n\nAccept and start syncing?",
                                          invite.sender, invite.name);
  const Choice choice = ask_accept(runner, "Pelm Drive — Share invitation", message);
  // Returning here calls neither accept_invite nor dismiss_invite, so the invite remains pending.
  if (choice == Choice::NoAnswer) {
    lg()->warn("[Popup] No answer for invite UID {}; it stays pending", invite.uid);
    return;
  }
  if (choice == Choice::Accept) {
    if (auto st = engine.accept_invite(invite.uid); st) {
      lg()->info("[Popup] Accepted invite UID {}", invite.uid);
      // The user is notified only after the engine reports success.
      sync::notify_user(runner, fmt::format("Subscribed to {}", invite.name));
    } else {
      lg()->error("[Popup] Accept failed for UID {}: {}", invite.uid, st.error().message);
    }
  } else if (auto st = engine.dismiss_invite(invite.uid); st) {
    lg()->info("[Popup] Dismissed invite UID {}", invite.uid);
  } else {
    lg()->error("[Popup] Dismiss failed for UID {}: {}", invite.uid, st.error().message);
  }
}

}  // namespace pelm::share_invites
