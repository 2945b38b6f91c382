// The program's calls (games, Git) answer a refusal as its text alone.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qiv::app {

inline std::unexpected<std::string> refuse(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace qiv::app
