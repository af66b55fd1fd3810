// The event loop's pure rules: the back-off after consecutive poll failures
// and reading the acknowledgement sequence out of a poll reply.
#include "locks/locks.h"

#include <gtest/gtest.h>

namespace pelm::locks {
namespace {

TEST(EventLoopRules, BackOffDoublesFromFourAndStaysAtThirty) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {1, 4}, {2, 8}, {3, 16}, {4, 30}, {5, 30}, {6, 30}, {1000, 30}, {UINT32_MAX, 30}};
  for (auto [failures, seconds] : cases) EXPECT_EQ(poll_backoff_seconds(failures), seconds) << failures;
}

TEST(EventLoopRules, ResponseSequenceMustBeAnUnsignedDecimal) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {R"(<tolma><events respSeq="17"><TOLMA/></events></tolma>)", 17},
      {R"(<events respSeq="+5">)", 5},
      {R"(<events respSeq="18446744073709551615">)", UINT64_MAX},
      {R"(<events respSeq="18446744073709551616">)", std::nullopt},  // too large
      {R"(<events respSeq="-1">)", std::nullopt},
      {R"(<events respSeq="1e3">)", std::nullopt},
      {R"(<events respSeq=" 4">)", std::nullopt},
      {R"(<events respSeq="++4">)", std::nullopt},
      {R"(<events respSeq="">)", std::nullopt},
      {R"(<events><TOLMA/></events>)", std::nullopt},
  };
  for (const auto& [reply, want] : cases) EXPECT_EQ(reply_sequence(reply), want) << reply;
}

}  // namespace
}  // namespace pelm::locks
