/*
 * Table tests for the two free helpers. They check that the name filter is case-sensitive and
 * matches suffixes only at the end. They also check that owner-file lookup skips other owner and
 * lock files, accepts both name forms and falls back to the tail.
 */
#include "main/watcher_handler.h"

#include <gtest/gtest.h>

namespace pelm::main {
namespace {

TEST(WatcherHandler, IgnoredNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"~$Report.docx", true}, {"~tmp1", true},       {".~lock.Budget.ods#", true}, {"a.tmp", true},
      {"plan.TMP", true},      {"plan.Tmp", false},   {"Thumbs.db", true},          {"thumbs.db", false},
      {".DS_Store", true},     {"desktop.ini", true}, {"Desktop.ini", false},       {"report.docx", false},
      {"a.tmpl", false},       {".hidden", false},
  };
  for (const auto& [name, ignored] : cases) EXPECT_EQ(ignored_name(name), ignored) << name;
}

TEST(WatcherHandler, OwnerFileDocument) {
  struct Case {
    std::string owner;
    std::vector<std::string> siblings;
    std::string document;
  };
  const std::vector<Case> cases = {
      {"~$Report.docx", {"~$Report.docx", "Report.docx"}, "Report.docx"},    // "~$" put in front
      {"~$port.docx", {"Report.docx", "~$port.docx"}, "Report.docx"},        // first two replaced
      {"~$port.docx", {"~$port.docx"}, "port.docx"},                         // nothing matches
      {"~$port.docx", {"~$Report.docx", ".~lock.Report.docx#", "xxport.docx"}, "xxport.docx"},
      {"~$a.txt", {"b.txt", "a.txt"}, "a.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(owner_file_document(c.owner, c.siblings), c.document) << c.owner;
}

}  // namespace
}  // namespace pelm::main
