/*
 * Tests loading and saving the configuration record against a temporary file and an in-memory
 * password store. They cover which texts load and which fall back to the defaults, the exact
 * written form, and that the password stays out of the file. They also check the file's mode,
 * whole-file replacement and its location under the data directory. Each test gets its own
 * directory and store, so files and stored passwords do not carry over between tests.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "platform/keychain.h"
#include "support/temp_dir.h"

namespace pelm::config {
namespace {
namespace fs = std::filesystem;

class ConfigTest : public testing::Test {
 protected:
  // Password-store calls go to a private in-memory store, so save touches no real store and
  // assertions can read what save stored.
  void SetUp() override {
    store_ = std::make_shared<platform::keychain::MemoryStore>();
    platform::keychain::set_store(store_);
  }
  // Unregisters this test's store once the test ends.
  void TearDown() override { platform::keychain::set_store(nullptr); }

  // The default open mode truncates, and binary keeps bytes as given, so tests can plant malformed
  // or non-UTF-8 bytes.
  void write(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
  }

  // dir_ is declared before path_ because members initialize in declaration order and path_ is
  // built from dir_.
  test_support::TempDir dir_;
  fs::path path_ = dir_.path() / "config.json";
  std::shared_ptr<platform::keychain::MemoryStore> store_;
};

// An absent file must load as exactly the defaults, with an empty account and the password
// remembered.
TEST_F(ConfigTest, MissingFileGivesBrandNewDefaults) {
  const AppConfig cfg = AppConfig::load_from(path_);
  EXPECT_EQ(cfg, AppConfig::defaults());
  EXPECT_EQ(cfg.username, "");
  EXPECT_EQ(cfg.password, "");
  EXPECT_TRUE(cfg.remember_password);
  EXPECT_FALSE(cfg.auto_start);
  EXPECT_EQ(cfg.server_url.size(), 25u);
  EXPECT_EQ(fs::path(cfg.sync_folder).filename(), "PelmDrive");
}

// Absent optional keys take false or empty, not the values that defaults() would give.
TEST_F(ConfigTest, RequiredKeysOnlyTakeAbsentKeyDefaults) {
  write(R"({"server_url":"https://s","username":"ann","sync_folder":"/tmp/x"})");
  const AppConfig cfg = AppConfig::load_from(path_);
  EXPECT_EQ(cfg.server_url, "https://s");
  EXPECT_EQ(cfg.username, "ann");
  EXPECT_EQ(cfg.sync_folder, "/tmp/x");
  EXPECT_FALSE(cfg.remember_password);  // unlike a brand-new configuration
  EXPECT_FALSE(cfg.auto_start);
  EXPECT_TRUE(cfg.excluded_folders.empty());
}

// Each of these files is unusable as a whole and gives the defaults.
TEST_F(ConfigTest, DamagedFilesGiveDefaults) {
  const std::string base = R"("server_url":"u","username":"ann","sync_folder":"/f")";
  // The array cases show the positional form needs four to nine items in declaration order, each
  // of the field's type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "hello"},
      {"empty", ""},
      {"missing server_url", R"({"username":"ann","sync_folder":"/f"})"},
      {"missing username", R"({"server_url":"u","sync_folder":"/f"})"},
      {"missing sync_folder", R"({"server_url":"u","username":"ann"})"},
      {"duplicate key", "{" + base + R"(,"username":"bob"})"},
      {"null string", R"({"server_url":null,"username":"ann","sync_folder":"/f"})"},
      {"null list", "{" + base + R"(,"excluded_folders":null})"},
      {"number in list", "{" + base + R"(,"excluded_folders":["a",1]})"},
      {"bool as number", "{" + base + R"(,"auto_start":1})"},
      {"string as bool", "{" + base + R"(,"remember_password":"true"})"},
      {"trailing brace", "{" + base + "}}"},
      {"trailing garbage", "{" + base + "} x"},
      {"truncated", "{" + base},
      {"top-level string", R"("config")"},
      {"array too short", R"(["u","ann",""])"},
      {"array too long", R"(["u","ann","","/f",true,false,"","",[],1])"},
      {"array wrong type", R"(["u","ann","","/f","yes"])"},
      {"invalid utf-8", "{\"server_url\":\"\xff\",\"username\":\"a\",\"sync_folder\":\"/f\"}"},
      {"comment", "{" + base + "} // note"},
  };
  for (const auto& [name, text] : cases) {
    write(text);
    EXPECT_EQ(AppConfig::load_from(path_), AppConfig::defaults()) << name;
  }
}

TEST_F(ConfigTest, AcceptedVariants) {
  const std::string base = R"("server_url":"u","username":"ann","sync_folder":"/f")";
  struct Case {
    std::string name, text;
  };
  // The unknown key "x" appears twice and is accepted, unlike the duplicated known key rejected
  // above; the four-item array leaves the optional fields at false or empty.
  const std::vector<Case> cases = {
      {"trailing white space", "{" + base + "} \t\r\n"},
      {"unknown keys of any type", "{" + base + R"(,"x":null,"y":{"z":[1,2]},"x":3})"},
      {"array form", R"(["u","ann","","/f"])"},
  };
  for (const auto& c : cases) {
    write(c.text);
    const AppConfig cfg = AppConfig::load_from(path_);
    EXPECT_EQ(cfg.username, "ann") << c.name;
    EXPECT_EQ(cfg.sync_folder, "/f") << c.name;
    EXPECT_FALSE(cfg.remember_password) << c.name;
  }
  // Nine items fill every field, so the booleans, public_url, remote_root and the list all come
  // from the array.
  write(R"(["u","ann","","/f",true,true,"https://p","Docs",["a","b"]])");
  const AppConfig full = AppConfig::load_from(path_);
  EXPECT_TRUE(full.remember_password);
  EXPECT_TRUE(full.auto_start);
  EXPECT_EQ(full.public_url, "https://p");
  EXPECT_EQ(full.remote_root, "Docs");
  EXPECT_EQ(full.excluded_folders, (std::vector<std::string>{"a", "b"}));
}

// Pins two-space indentation, no trailing newline, escaped quotes and backslashes, and the
// password written empty although cfg holds one.
TEST_F(ConfigTest, WrittenFormatIsExact) {
  AppConfig cfg;
  cfg.server_url = "https://h";
  cfg.username = "ann";
  cfg.password = "secret";
  cfg.sync_folder = "/home/ann/Pelm \"Drive\"";
  cfg.remember_password = true;
  cfg.auto_start = false;
  cfg.excluded_folders = {"a", "b\\c"};
  ASSERT_TRUE(cfg.save_to(path_));
  const std::string expected =
      "{\n"
      "  \"server_url\": \"https://h\",\n"
      "  \"username\": \"ann\",\n"
      "  \"password\": \"\",\n"
      "  \"sync_folder\": \"/home/ann/Pelm \\\"Drive\\\"\",\n"
      "  \"remember_password\": true,\n"
      "  \"auto_start\": false,\n"
      "  \"public_url\": \"\",\n"
      "  \"remote_root\": \"\",\n"
      "  \"excluded_folders\": [\n"
      "    \"a\",\n"
      "    \"b\\\\c\"\n"
      "  ]\n"
      "}";
  EXPECT_EQ(common::read_file(path_).value(), expected);
  cfg.excluded_folders.clear();
  // An empty list is written inline as [] instead of across lines.
  EXPECT_NE(serialize(cfg).find("\"excluded_folders\": []\n}"), std::string::npos);
}

// Save must put the non-ASCII, quoted password only in the store under account_key() and give the
// file mode 0600. Load must still return an equal record, taking the password from the store.
TEST_F(ConfigTest, SaveLoadRoundTripKeepsPasswordOutOfTheFile) {
  AppConfig cfg = AppConfig::defaults();
  cfg.username = "ann";
  cfg.password = "p\xc3\xa4ss \"s3cr3t\"";
  cfg.public_url = "https://public";
  cfg.remote_root = "Team/Docs";
  cfg.excluded_folders = {"Old", "Tmp"};
  cfg.auto_start = true;
  ASSERT_TRUE(cfg.save_to(path_));

  const std::string text = common::read_file(path_).value();
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_NE(text.find("\"password\": \"\""), std::string::npos);
  EXPECT_EQ(store_->get(cfg.account_key()), cfg.password);

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(AppConfig::load_from(path_), cfg);
}

// The store entry "ann@u" is used only when the file carries no password and the account key
// matches; username bob finds nothing and gets an empty password.
TEST_F(ConfigTest, PasswordInTheFileWinsOverTheStore) {
  store_->set("ann@u", "from-store");
  write(R"({"server_url":"u","username":"ann","password":"from-file","sync_folder":"/f"})");
  EXPECT_EQ(AppConfig::load_from(path_).password, "from-file");
  write(R"({"server_url":"u","username":"ann","sync_folder":"/f"})");
  EXPECT_EQ(AppConfig::load_from(path_).password, "from-store");
  write(R"({"server_url":"u","username":"bob","sync_folder":"/f"})");
  EXPECT_EQ(AppConfig::load_from(path_).password, "");
}

// Save writes only the record's fields, so keys the record has no field for are lost.
TEST_F(ConfigTest, UnknownKeyIsGoneAfterSave) {
  write(R"({"server_url":"u","username":"ann","sync_folder":"/f","extra":1})");
  ASSERT_TRUE(AppConfig::load_from(path_).save_to(path_));
  EXPECT_EQ(common::read_file(path_).value().find("extra"), std::string::npos);
}

// Starting from a broken file shows save replaces the file whole, and the directory afterwards
// holds only config.json.
TEST_F(ConfigTest, SaveReplacesAtomicallyAndLeavesNoTemporaryFile) {
  write("{ broken");
  AppConfig cfg = AppConfig::defaults();
  cfg.username = "ann";
  ASSERT_TRUE(cfg.save_to(path_));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
  EXPECT_EQ(AppConfig::load_from(path_).username, "ann");
}

// Missing parent folders are created; a parent that is a regular file cannot be, so save reports
// failure.
TEST_F(ConfigTest, SaveCreatesParentsAndReportsWriteErrors) {
  AppConfig cfg = AppConfig::defaults();
  EXPECT_TRUE(cfg.save_to(dir_.path() / "a" / "b" / "config.json"));
  write("x");  // a regular file where a folder is needed
  EXPECT_FALSE(cfg.save_to(path_ / "config.json"));
}

// With XDG_DATA_HOME set to the temporary directory, config_path() lies two folders below it, and
// save() then load() go through that path.
TEST_F(ConfigTest, LoadAndSaveUseTheApplicationDataDirectory) {
  test_support::ScopedEnv data("XDG_DATA_HOME", dir_.path().string());
  EXPECT_EQ(AppConfig::config_path(), dir_.path() / "kelpo" / "PelmDrive" / "config.json");
  AppConfig cfg = AppConfig::defaults();
  cfg.username = "zoe";
  ASSERT_TRUE(cfg.save());
  EXPECT_EQ(AppConfig::load().username, "zoe");
}

}  // namespace
}  // namespace pelm::config
