// tolma-server's view of the Tolma protocol table: every value as a plain
// string view, its byte length checked at compile time. The values live in
// tolma/protocol_table.h, shared with the client.
#pragma once

#include <string_view>

#include "tolma/protocol_table.h"

namespace tolma_server::proto {

#define TOLMA_PROTO_PLAIN(NAME, LEN, TEXT)        \
  inline constexpr std::string_view NAME{TEXT}; \
  static_assert(NAME.size() == (LEN), "protocol value " #NAME " has the wrong byte length");
PELM_PROTOCOL_TABLE(TOLMA_PROTO_PLAIN)
#undef TOLMA_PROTO_PLAIN

}  // namespace tolma_server::proto
