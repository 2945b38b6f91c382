// The tool layer's error, ToolError, is a record of qiv/core (the runtime's
// own error carries one); the runtime names it here.
#pragma once

#include "qiv/core/records/tool_error.hpp"

namespace qiv::runtime {

using qiv::ToolError;
using qiv::ToolErrorKind;

}  // namespace qiv::runtime
