// The folder choice: the offered folders, the new excluded list, the list
// script with hostile folder names, and the whole choice against
// tolma-server in-process with the answers of a scripted runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "folder_picker/folder_picker.h"
#include "server.h"
#include "support/fake_runner.h"
#include "support/recording_presenter.h"
#include "support/temp_dir.h"

namespace pelm::folder_picker {
namespace {

namespace fs = std::filesystem;
using test_support::FakeRunner;
using testing::ElementsAre;

// Fields are name, an empty second field, size 0 and the folder flag, like the "file.txt" entry
// below but with the flag set.
tolma::FileEntry dir(std::string name) { return {std::move(name), "", 0, true}; }

TEST(FolderPicker, OfferedFolders) {
  const std::vector<tolma::FileEntry> listing = {dir("Docs"), dir("~bob"), {"file.txt", "", 3, false},
                                                 dir("kelpo-albums"), dir("logs"), dir("index"), dir("Photos")};
  // At the root, entries starting with "~" and plain files are left out; names such as
  // "kelpo-albums", "logs" and "index" are still offered.
  EXPECT_THAT(candidate_paths("", listing), ElementsAre("Docs", "kelpo-albums", "logs", "index", "Photos"));
  // Under "private" those three names are left out as well and the rest is prefixed with the root.
  EXPECT_THAT(candidate_paths("private", listing), ElementsAre("private/Docs", "private/Photos"));
  // A deeper root that merely ends in "private" gets all five folders: the extra filter only
  // applies to the root "private" itself.
  EXPECT_THAT(candidate_paths("work/private", listing).size(), 5u);
  // Leading and trailing slashes are stripped, even when doubled.
  EXPECT_EQ(trimmed_root("//private/"), "private");
}

// The result is the candidates not chosen, plus old entries that are not candidates; old entries
// that are candidates follow the new choice.
TEST(FolderPicker, NewExcludedList) {
  struct Case {
    std::vector<std::string> candidates;
    std::set<std::string> chosen;
    std::vector<std::string> old_excluded;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // A deeper exclusion outside the listed folders survives.
      {{"A", "B", "C"}, {"A", "C"}, {"B/deep", "C"}, {"B", "B/deep"}},
      // Nothing chosen: every listed folder is excluded.
      {{"A", "B"}, {}, {}, {"A", "B"}},
      // Everything chosen, duplicates and order of the old list dropped.
      {{"A", "B"}, {"A", "B"}, {"Z", "A", "Z"}, {"Z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(new_excluded(c.candidates, c.chosen, c.old_excluded), c.expected);
  // One item per line, with surrounding spaces and CR trimmed and empty lines skipped; inner
  // spaces survive, as in "b c".
  EXPECT_EQ(parse_choice(" a \r\n\nb c\n"), (std::set<std::string>{"a", "b c"}));
}

// The script is run by a presenter that records the lists it shows; every name must stay exactly
// one list item, and the preselected one is what comes back.
TEST(FolderPicker, HostileFolderNamesStayListItems) {
  const auto& names = test_support::hostile_names();
  test_support::RecordingPresenter p;
  const std::string out = test_support::run_with(p, build_script(names, {names[0]}));
  EXPECT_EQ(out, names[0]);
  ASSERT_EQ(p.lists.size(), 1u);
  EXPECT_EQ(p.lists[0].items, names);
  EXPECT_THAT(p.lists[0].default_items, ElementsAre(names[0]));
}

class FolderPickerServer : public testing::Test {
 protected:
  void SetUp() override {
    tolma_server::ServerOptions o;
    o.data_dir = dir_.path() / "server";
    o.users = {{"alice", "secret", "Alice"}};
    server_ = std::make_unique<tolma_server::TolmaServer>(o);
    auto port = server_->start();
    ASSERT_TRUE(port) << port.error();
  }
  void make_folders(const std::vector<std::string>& paths) {
    for (const auto& p : paths) fs::create_directories(dir_.path() / "server/accounts/alice/files" / p);
  }
  void save_config(const std::string& root, std::vector<std::string> excluded) {
    config::AppConfig cfg = config::AppConfig::defaults();
    cfg.server_url = server_->url();
    cfg.username = "alice";
    cfg.password = "secret";
    cfg.remote_root = root;
    cfg.excluded_folders = std::move(excluded);
    ASSERT_TRUE(cfg.save());
  }

  test_support::TempDir dir_;
  // Member initialisers run in declaration order, so dir_ exists before these use its path; both
  // point config and data under the temporary directory.
  test_support::ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  test_support::ScopedEnv data_home_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  std::unique_ptr<tolma_server::TolmaServer> server_;
};

// The root "/private/" is written with slashes and trimmed before listing; "kelpo-albums" and
// "logs" under it are not offered.
TEST_F(FolderPickerServer, ConfirmedChoiceIsSaved) {
  make_folders({"private/Docs", "private/Music", "private/kelpo-albums", "private/logs", "private/Photos"});
  save_config("/private/", {"private/Music", "private/Docs/old"});
  FakeRunner runner;
  // Answers the list with Music chosen and Docs left out; the next reply confirms. Music leaves
  // the excluded list, Docs joins it, and "private/Docs/old", being no candidate, stays.
  runner.reply("private/Music\nprivate/Photos\n");  // Docs deselected, Music selected
  runner.reply("button returned:Accept\n");
  ASSERT_TRUE(choose_folders_and_apply(runner));
  EXPECT_THAT(config::AppConfig::load().excluded_folders, ElementsAre("private/Docs", "private/Docs/old"));

  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].args.empty());  // the list script goes on standard input
  test_support::RecordingPresenter p;
  test_support::run_with(p, calls[0].stdin_text);
  ASSERT_EQ(p.lists.size(), 1u);
  EXPECT_THAT(p.lists[0].items, testing::UnorderedElementsAre("private/Docs", "private/Music", "private/Photos"));
  // The preselected items are the offered folders not currently excluded.
  EXPECT_THAT(p.lists[0].default_items, testing::UnorderedElementsAre("private/Docs", "private/Photos"));
  EXPECT_THAT(calls[1].script(), testing::HasSubstr("buttons {\"Dismiss\", \"Accept\"}"));
}

TEST_F(FolderPickerServer, NothingIsSavedWithoutAChangeOrConfirmation) {
  make_folders({"A", "B"});
  save_config("", {"B"});
  struct Case {
    std::vector<std::pair<std::string, int>> replies;
    std::size_t calls;
  };
  // Each case uses a fresh runner; every one must leave the saved list at "B".
  const Case cases[] = {
      {{{"A\n", 0}}, 1},                                     // unchanged choice: no question
      {{{std::string(kCancelled) + "\n", 0}}, 1},            // cancelled list
      {{{"", 1}}, 1},                                        // runner failed
      {{{"B\n", 0}, {"button returned:Dismiss\n", 0}}, 2},   // changed, not confirmed
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    for (const auto& [out, status] : c.replies) runner.reply(out, status);
    EXPECT_FALSE(choose_folders_and_apply(runner));
    EXPECT_EQ(runner.calls().size(), c.calls);
    EXPECT_THAT(config::AppConfig::load().excluded_folders, ElementsAre("B"));
  }
  // An empty selection, confirmed, excludes every listed folder.
  FakeRunner runner;
  // A single empty line is an empty selection, not a cancel.
  runner.reply("\n");
  runner.reply("button returned:Accept\n");
  EXPECT_TRUE(choose_folders_and_apply(runner));
  EXPECT_THAT(config::AppConfig::load().excluded_folders, ElementsAre("A", "B"));
}

TEST_F(FolderPickerServer, NoAccountNoLoginOrNoFolders) {
  FakeRunner runner;
  // Without a saved config nothing can be listed, and it returns false.
  EXPECT_FALSE(choose_folders_and_apply(runner));  // no configuration yet
  save_config("", {});
  {
    config::AppConfig cfg = config::AppConfig::load();
    cfg.password = "wrong";
    ASSERT_TRUE(cfg.save());
  }
  // A wrong password fails the login before any dialog is shown.
  EXPECT_FALSE(choose_folders_and_apply(runner));
  EXPECT_TRUE(runner.calls().empty());  // a failed login shows nothing

  save_config("", {});
  runner.reply("button returned:Accept\n");
  // The server has no folders; a message is shown and the choice fails even when the user answers
  // Accept.
  EXPECT_FALSE(choose_folders_and_apply(runner));  // no folders: the message, whatever the answer
  ASSERT_EQ(runner.scripts().size(), 1u);
  EXPECT_THAT(runner.scripts()[0], testing::HasSubstr("No folders were found"));
}

}  // namespace
}  // namespace pelm::folder_picker
