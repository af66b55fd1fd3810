// Texts of the session client that only the client needs: error messages it
// returns, its log lines and the session file name. Kept scrambled like the
// protocol table (tolma/protocol.h); each length is checked at compile time.
//
// Thread-safety: immutable; `str()` may be called from any thread.
#pragma once

#include "obfuscate/obfuscate.h"

namespace pelm::tolma::msg {

// Error messages (prefixes end where a status or server text is appended).
PELM_SCRAMBLED(CLIENT_BUILD_FAILED, 11, "curl failed");
PELM_SCRAMBLED(LOGIN_SEND_FAILED, 19, "Login send failed: ");
PELM_SCRAMBLED(LOGIN_READ_FAILED, 13, "Read failed: ");
PELM_SCRAMBLED(LOGIN_REJECTED, 25, "Login rejected (HTTP 401)");
PELM_SCRAMBLED(LOGIN_HTTP_STATUS, 29, "Login failed, HTTP status is ");
PELM_SCRAMBLED(SESSION_LOST, 15, "Session expired");
PELM_SCRAMBLED(HTTP_STATUS_FAILED, 25, "Request failed with HTTP ");
PELM_SCRAMBLED(SERVER_ERROR, 7, "Error: ");
PELM_SCRAMBLED(BAD_REPLY, 23, "Unrecognised reply body");
PELM_SCRAMBLED(POLL_HTTP_STATUS, 15, "Poll HTTP code ");
PELM_SCRAMBLED(AUTH_FAILED_NO_SESSION, 39, "Not logged in: credentials were refused");
PELM_SCRAMBLED(NO_SESSION, 22, "No session with server");
PELM_SCRAMBLED(LIST_FAILED, 29, "Directory listing was invalid");
PELM_SCRAMBLED(SUBS_FAILED, 32, "Subscription listing was invalid");
PELM_SCRAMBLED(DOWNLOAD_HTTP_STATUS, 24, "Download rejected: HTTP ");
PELM_SCRAMBLED(DOWNLOAD_GOT_PAGE, 61, "The server returned an HTML page instead of the file contents");
PELM_SCRAMBLED(NO_TOKEN, 38, "Lock reply carried no lock token value");

// Log texts.
PELM_SCRAMBLED(LOG_SESSION_OPENED, 25, "Session opened for user: ");
PELM_SCRAMBLED(LOG_RELOGIN_START, 21, "Session lost; relogin");
PELM_SCRAMBLED(LOG_RELOGIN_DONE, 17, "Re-login complete");
PELM_SCRAMBLED(LOG_RELOGIN_RETRY, 36, "Re-login failed; next try allowed in");
PELM_SCRAMBLED(LOG_RELOGIN_RETRY_UNIT, 3, "s: ");
PELM_SCRAMBLED(LOG_RELOGIN_REFUSED, 51, "Re-login rejected (bad credentials); not retrying: ");
PELM_SCRAMBLED(LOG_SESSION_DEAD, 29, "Session marked dead by server");
PELM_SCRAMBLED(LOG_LOGGED_OUT, 20, "Logged out of server");

// The file that records the current session id, below
// data_dir()/kUmbrellaDirName/kAppDirName (config/paths.h).
PELM_SCRAMBLED(SESSION_FILE_NAME, 11, "session.txt");

}  // namespace pelm::tolma::msg
