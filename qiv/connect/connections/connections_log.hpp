// The log target the connections write under.
#pragma once

#include <string_view>

namespace qiv::connect {

inline constexpr std::string_view kConnectionsLog = "qiv_connect::connections";

}  // namespace qiv::connect
