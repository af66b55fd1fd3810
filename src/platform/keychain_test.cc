#include "platform/keychain.h"

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelm::platform::keychain {
namespace {

std::string unique_account() {
  return "test-" + std::to_string(std::random_device{}()) + "@http://127.0.0.1";
}

void exercise(Store& s) {
  const std::string account = unique_account();
  EXPECT_EQ(s.get(account), std::nullopt);
  EXPECT_TRUE(s.set(account, "first \xc3\xa9"));
  EXPECT_EQ(s.get(account), "first \xc3\xa9");
  EXPECT_TRUE(s.set(account, "second"));
  EXPECT_EQ(s.get(account), "second");
  EXPECT_EQ(s.get(account + "x"), std::nullopt);
  EXPECT_TRUE(s.set(account, ""));  // an empty password removes the item
  EXPECT_EQ(s.get(account), std::nullopt);
}

TEST(Keychain, MemoryStore) {
  MemoryStore s;
  exercise(s);
}

// The test runner (scripts/with-keyring.sh) provides a private Secret Service;
// there the real store must work. Elsewhere there is nothing to test against.
TEST(Keychain, SecretServiceStoresAndReadsBack) {
  if (std::getenv("PELM_KEYRING_HOME") == nullptr) GTEST_SKIP() << "no private Secret Service for tests";
  auto s = secret_service_store();
  exercise(*s);
  // Stored in the service, not in this object: a second store sees it.
  const std::string account = unique_account();
  ASSERT_TRUE(s->set(account, "shared"));
  EXPECT_EQ(secret_service_store()->get(account), "shared");
  s->set(account, "");
}

TEST(Keychain, WithoutSessionBusKeepsPasswordInMemoryOnly) {
  test_support::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  auto s = secret_service_store();
  exercise(*s);
  const std::string account = unique_account();
  ASSERT_TRUE(s->set(account, "kept"));
  EXPECT_EQ(s->get(account), "kept");
  EXPECT_EQ(secret_service_store()->get(account), std::nullopt);
}

}  // namespace
}  // namespace pelm::platform::keychain
