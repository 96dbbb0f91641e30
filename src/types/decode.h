// Decoding JSON records from a base::json::Node tree: the generic readers
// live in base/json_decode.h (the ACP channel uses them too) and are named
// here so that the record readers of this library can use them unqualified.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/json_decode.h"

namespace quorvane::types {

using base::Error;
using base::json::Node;

using base::json::BeginRecord;
using base::json::DecodeBool;
using base::json::DecodeDouble;
using base::json::DecodeInt64;
using base::json::DecodeList;
using base::json::DecodeOptional;
using base::json::DecodeRaw;
using base::json::DecodeRoot;
using base::json::DecodeString;
using base::json::DecodeStringOrList;
using base::json::DescribeKind;
using base::json::GetBool;
using base::json::GetDouble;
using base::json::GetInt64;
using base::json::GetList;
using base::json::GetOptionalBool;
using base::json::GetOptionalDouble;
using base::json::GetOptionalInt64;
using base::json::GetOptionalRecord;
using base::json::GetOptionalString;
using base::json::GetRaw;
using base::json::GetRecord;
using base::json::GetString;
using base::json::TypeError;

}  // namespace quorvane::types
