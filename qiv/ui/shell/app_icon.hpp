// The program's own application icon, stored in the program: an accent
// square with a speech mark, drawn to scale at any size.
#pragma once

#include <string_view>

namespace qiv::ui::shell {

inline constexpr std::string_view kAppIconSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" width="64" height="64">)"
    R"(<rect x="2" y="2" width="60" height="60" rx="14" fill="#335eb7"/>)"
    R"(<path d="M17 18h30a5 5 0 0 1 5 5v15a5 5 0 0 1-5 5H30l-9 8v-8h-4a5 5 0 0 1-5-5V23a5 5 0 0 1 5-5z")"
    R"( fill="#ffffff"/>)"
    R"(<circle cx="24" cy="30.5" r="3" fill="#335eb7"/><circle cx="32" cy="30.5" r="3" fill="#335eb7"/>)"
    R"(<circle cx="40" cy="30.5" r="3" fill="#335eb7"/></svg>)";

}  // namespace qiv::ui::shell
