// JSON for the wire formats: json_writer.h, json_value.h and json_reader.h.
#pragma once

#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/json_writer.h"
