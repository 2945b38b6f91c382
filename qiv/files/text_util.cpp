#include "qiv/files/text_util.hpp"

namespace qiv::files {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to, std::size_t* count) {
  std::string out;
  std::size_t start = 0, n = 0;
  while (true) {
    const auto at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
    ++n;
  }
  out.append(text, start);
  if (count) *count = n;
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    const bool ended = end != std::string_view::npos;
    if (!ended) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace qiv::files
