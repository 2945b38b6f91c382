// Whether this build is one for macOS on Apple silicon, the only one in which
// CAD, game building, Meshy asset work and Blender run. It is fixed when the
// program is built: this program is never that build, so their macOS steps
// are not compiled and every one of them ends in its fixed refusal.
#pragma once

#include <string_view>

namespace qiv::app {

inline constexpr bool kAppleSiliconBuild = false;

// What the macOS-only folder helpers of CAD and games answer elsewhere.
inline constexpr std::string_view kCadRequiresMacos = "CAD requires macOS";

}  // namespace qiv::app
