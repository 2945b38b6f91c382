// Small text operations the files code shares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qiv::files {


// Every occurrence of `from` (not empty) replaced by `to`; counts them in `count` when given.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to, std::size_t* count = nullptr);
// The lines of a text: each ends at "\n" (a "\r" before it removed); a final
// "\n" starts no further line; the empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace qiv::files
