#include "protocol_plain.h"

#include <gtest/gtest.h>

#include "tolma/protocol.h"

namespace tolma_server {
namespace {

// Both expansions of the table must give the same text for every value.
TEST(ProtocolTable, ClientAndServerExpansionsAgree) {
#define CHECK_SAME(NAME, LEN, TEXT) EXPECT_EQ(pelm::tolma::proto::NAME.str(), proto::NAME) << #NAME;
  PELM_PROTOCOL_TABLE(CHECK_SAME)
#undef CHECK_SAME
}

}  // namespace
}  // namespace tolma_server
