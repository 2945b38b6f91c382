// The log target every part of the turn harness writes under.
#pragma once

#include <string_view>

namespace qiv::runtime::harness {

inline constexpr std::string_view kHarnessLog = "qiv_runtime::harness";

}  // namespace qiv::runtime::harness
