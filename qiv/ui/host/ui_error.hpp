// Moved to qiv/ui/error.hpp; kept only until the last includer of this path
// is committed.
#pragma once

#include "qiv/ui/error.hpp"
