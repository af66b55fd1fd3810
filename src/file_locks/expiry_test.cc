#include <gtest/gtest.h>

#include <ctime>

#include "file_locks/file_locks.h"
#include "support/temp_dir.h"

namespace pelm::file_locks {
namespace {

Clock::WallTime utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

void check_expiry_in_new_york() {
  const auto now = utc(2025, 3, 5, 14, 7, 9);
  EXPECT_TRUE(expiry_passed("20250305T140708Z", now));
  EXPECT_FALSE(expiry_passed("20250305T140710Z", now));
  // 14:07 local in New York is 19:07 UTC: still ahead.
  EXPECT_FALSE(expiry_passed("20250305T140708", now));
  EXPECT_TRUE(expiry_passed("20250305T090000", now));  // 14:00 UTC
  for (std::string never : {"", "garbage", "2025-03-05T14:07:09Z", "20251305T000000", "20250305T14070"})
    EXPECT_FALSE(expiry_passed(never, now)) << never;
  EXPECT_EQ(format_local(utc(2025, 3, 5, 19, 7, 9)), "20250305T140709");
}

TEST(LockExpiry, UtcWithZLocalOtherwise) {
  // A zone far from UTC makes the two readings differ by hours. The zone is
  // read again afterwards so later tests in this process see the usual one.
  {
    test_support::ScopedEnv tz("TZ", "America/New_York");
    ::tzset();
    check_expiry_in_new_york();
  }
  ::tzset();
}

}  // namespace
}  // namespace pelm::file_locks
