// The log target the store writes under.
#pragma once

#include <string_view>

namespace qiv::store {

inline constexpr std::string_view kStoreLog = "qiv_store";

}  // namespace qiv::store
