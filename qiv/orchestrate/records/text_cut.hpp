// The cut that record texts shown to agents get: white space trimmed at both
// ends, then, when more than `max_chars` characters remain, the first
// `max_chars` characters followed by "…". Counts characters, never bytes, so
// a cut never falls inside a UTF-8 sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qiv::orchestrate {

std::string trim_and_cut(std::string_view text, std::size_t max_chars);

}  // namespace qiv::orchestrate
