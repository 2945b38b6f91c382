// Small text operations the files code shares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qiv::files {

// The lines of a text: each ends at "\n" (a "\r" before it removed); a final
// "\n" starts no further line; the empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace qiv::files
