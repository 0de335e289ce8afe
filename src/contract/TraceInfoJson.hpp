#pragma once

// The wire form of the trace list: GET /api/admin/traces writes the trace folder's own TraceInfo
// records unchanged, so their field list lives with the wire contract.

#include "common/JsonBind.hpp"
#include "sim/TraceInfo.hpp"

namespace aislewing::sim {

AISLEWING_JSON_FIELDS(TraceInfo, File, SizeBytes, Modified)

}  // namespace aislewing::sim
