// The Help submenu: nine sections of short lines.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "obfuscate/obfuscate.h"

namespace pelm::tray {

// The number in every entry equals the length of its text in UTF-8 bytes, so changing a text also
// changes that count; kHelpHead0 is 25 ASCII characters and therefore 25 bytes. The heads
// kHelpHeadN and lines kHelpLineN_M are grouped by section N, and N runs in menu order.
PELM_SCRAMBLED(kHelpHead0, 25, "How your files keep sync:");
PELM_SCRAMBLED(kHelpLine0_0, 44, "Your sync folder mirrors the server's files.");
PELM_SCRAMBLED(kHelpLine0_1, 58, "Files you save are uploaded a few seconds after saving it.");
PELM_SCRAMBLED(kHelpLine0_2, 59, "Files changed on the server are downloaded in a few seconds");
PELM_SCRAMBLED(kHelpLine0_3, 50, "Deleting a file here deletes it on the server too.");
PELM_SCRAMBLED(kHelpHead1, 25, "Shared with you by others");
PELM_SCRAMBLED(kHelpLine1_0, 50, "Folders others shared appear under their own name.");
PELM_SCRAMBLED(kHelpLine1_1, 49, "Read-only folders are never changed by an upload.");
PELM_SCRAMBLED(kHelpLine1_2, 47, "Accept or dismiss the invitations in this menu.");
PELM_SCRAMBLED(kHelpLine1_3, 44, "Accepted folders are downloaded immediately.");
// Section 2 is the longest, with the eight lines kHelpLine2_0 to kHelpLine2_7.
PELM_SCRAMBLED(kHelpHead2, 25, "Editing office documents:");
PELM_SCRAMBLED(kHelpLine2_0, 53, "Opening a document locks it on the server for others.");
PELM_SCRAMBLED(kHelpLine2_1, 47, "The lock stays alive while your file is opened.");
// The check mark takes three bytes, so 41 ASCII characters plus 3 give 44.
PELM_SCRAMBLED(kHelpLine2_2, 44, "Closing the document gives back the lock ✓");
PELM_SCRAMBLED(kHelpLine2_3, 40, "Documents others edit show a lock below.");
PELM_SCRAMBLED(kHelpLine2_4, 45, "Their edits win and yours go to not uploaded.");
PELM_SCRAMBLED(kHelpLine2_5, 46, "You are told who holds the lock when you open.");
PELM_SCRAMBLED(kHelpLine2_6, 45, "Locks lapse by themselves after five minutes.");
PELM_SCRAMBLED(kHelpLine2_7, 40, "Quitting gives back every lock you hold.");
PELM_SCRAMBLED(kHelpHead3, 25, "When an upload is refused");
PELM_SCRAMBLED(kHelpLine3_0, 44, "Refused files are moved into 'not uploaded'.");
PELM_SCRAMBLED(kHelpLine3_1, 46, "This happens where you may read but not write.");
PELM_SCRAMBLED(kHelpLine3_2, 49, "Retry all moves them back and uploads them again.");
PELM_SCRAMBLED(kHelpLine3_3, 56, "Retry a single file with its own line in the list below.");
PELM_SCRAMBLED(kHelpLine3_4, 57, "Nothing is deleted: your copy always stays in the folder.");
PELM_SCRAMBLED(kHelpLine3_5, 50, "Look into the not uploaded folder after a conflict");
PELM_SCRAMBLED(kHelpLine3_6, 40, "Files there are never synced themselves.");
PELM_SCRAMBLED(kHelpHead4, 23, "Sharing files and links");
PELM_SCRAMBLED(kHelpLine4_0, 50, "Use Share to make a link to any file in the folder");
PELM_SCRAMBLED(kHelpLine4_1, 45, "Links can be for viewing, editing or as a PDF");
PELM_SCRAMBLED(kHelpLine4_2, 46, "Upload links let others drop files in folders.");
PELM_SCRAMBLED(kHelpHead5, 23, "Choosing what you sync:");
// The ellipsis is one character of three bytes: 14 bytes before it, 3 for it and 16 after it make
// 33.
PELM_SCRAMBLED(kHelpLine5_0, 33, "Choose folders… shows the list.");
PELM_SCRAMBLED(kHelpLine5_1, 34, "Unticked folders are left out here");
PELM_SCRAMBLED(kHelpLine5_2, 40, "Their files stay on the server untouched");
PELM_SCRAMBLED(kHelpLine5_3, 32, "The app restarts with the choice");
PELM_SCRAMBLED(kHelpLine5_4, 36, "Nothing changes when the list stays.");
PELM_SCRAMBLED(kHelpLine5_5, 35, "Left-out folders use no local space");
PELM_SCRAMBLED(kHelpHead6, 18, "Status and storage");
// The bullet counts three bytes, so the 31 bytes after it make 34; the next two lines likewise
// come to 3 + 28 = 31 and 3 + 22 = 25.
PELM_SCRAMBLED(kHelpLine6_0, 34, "● Green: connected, all in sync.");
PELM_SCRAMBLED(kHelpLine6_1, 31, "● Orange: changes are syncing");
PELM_SCRAMBLED(kHelpLine6_2, 25, "● Red: connection lost.");
PELM_SCRAMBLED(kHelpLine6_3, 42, "Storage shows the space used and the quota");
PELM_SCRAMBLED(kHelpLine6_4, 32, "Recent activity shows the latest");
// kHelpHead7 and kHelpHead8 are the only three-byte headings; all the others are between 18 and 25
// bytes.
PELM_SCRAMBLED(kHelpHead7, 3, "Tip");
PELM_SCRAMBLED(kHelpLine7_0, 40, "Keep the app running to sync each change");
PELM_SCRAMBLED(kHelpLine7_1, 34, "Changes made offline sync at start");
PELM_SCRAMBLED(kHelpLine7_2, 36, "Log out forgets this account's data.");
PELM_SCRAMBLED(kHelpLine7_3, 29, "Quit ends the app, files stay");
PELM_SCRAMBLED(kHelpHead8, 3, "FAQ");
PELM_SCRAMBLED(kHelpLine8_0, 18, "Where is my folder");
PELM_SCRAMBLED(kHelpLine8_1, 39, "Open folder shows it in your files app.");
PELM_SCRAMBLED(kHelpLine8_2, 27, "Questions? Ask your admins.");

// (heading, lines) of each section, in menu order.
inline std::vector<std::pair<std::string, std::vector<std::string>>> help_sections() {
  // Yields nine sections with 4, 4, 8, 7, 3, 6, 5, 4 and 3 lines, 44 in all. Each element is a
  // std::string that the vector owns. A new constant shows up in the menu only once it is listed
  // in the row of its section here.
  return {
      {kHelpHead0.str(), {kHelpLine0_0.str(), kHelpLine0_1.str(), kHelpLine0_2.str(), kHelpLine0_3.str()}},
      {kHelpHead1.str(), {kHelpLine1_0.str(), kHelpLine1_1.str(), kHelpLine1_2.str(), kHelpLine1_3.str()}},
      {kHelpHead2.str(), {kHelpLine2_0.str(), kHelpLine2_1.str(), kHelpLine2_2.str(), kHelpLine2_3.str(), kHelpLine2_4.str(), kHelpLine2_5.str(), kHelpLine2_6.str(), kHelpLine2_7.str()}},
      {kHelpHead3.str(), {kHelpLine3_0.str(), kHelpLine3_1.str(), kHelpLine3_2.str(), kHelpLine3_3.str(), kHelpLine3_4.str(), kHelpLine3_5.str(), kHelpLine3_6.str()}},
      {kHelpHead4.str(), {kHelpLine4_0.str(), kHelpLine4_1.str(), kHelpLine4_2.str()}},
      {kHelpHead5.str(), {kHelpLine5_0.str(), kHelpLine5_1.str(), kHelpLine5_2.str(), kHelpLine5_3.str(), kHelpLine5_4.str(), kHelpLine5_5.str()}},
      {kHelpHead6.str(), {kHelpLine6_0.str(), kHelpLine6_1.str(), kHelpLine6_2.str(), kHelpLine6_3.str(), kHelpLine6_4.str()}},
      {kHelpHead7.str(), {kHelpLine7_0.str(), kHelpLine7_1.str(), kHelpLine7_2.str(), kHelpLine7_3.str()}},
      {kHelpHead8.str(), {kHelpLine8_0.str(), kHelpLine8_1.str(), kHelpLine8_2.str()}},
  };
}

}  // namespace pelm::tray
