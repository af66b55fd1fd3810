// The client's view of the Tolma protocol table: every value as a scrambled
// literal (`proto::NAME.str()` gives the text back at run time). The values
// and their lengths live in tolma/protocol_table.h.
//
// Thread-safety: the literals are immutable; `str()` may be called anywhere.
#pragma once

#include "obfuscate/obfuscate.h"
#include "tolma/protocol_table.h"

namespace pelm::tolma::proto {

#define PELM_PROTO_SCRAMBLED(NAME, LEN, TEXT) PELM_SCRAMBLED(NAME, LEN, TEXT);
PELM_PROTOCOL_TABLE(PELM_PROTO_SCRAMBLED)
#undef PELM_PROTO_SCRAMBLED

}  // namespace pelm::tolma::proto
