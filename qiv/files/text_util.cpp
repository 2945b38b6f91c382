/*
 * Cuts a text into views of its lines without copying, so the views hold only while the caller's
 * text lives.
 */
#include "qiv/files/text_util.hpp"

namespace qiv::files {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    const bool ended = end != std::string_view::npos;
    // A last line without "\n" keeps a trailing "\r", and end + 1 then ends the loop.
    if (!ended) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace qiv::files
