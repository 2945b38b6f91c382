// The program's one version number: `--version` prints it, `/health`, the
// hello answer and the page's label carry it, and CMake's project version is
// read from this line, so no second copy can drift from it.
#pragma once

#include <string_view>

namespace qiv {

inline constexpr std::string_view kProductVersion = "0.21.0";

}  // namespace qiv
