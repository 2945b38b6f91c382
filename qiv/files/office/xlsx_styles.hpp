// A workbook's styles part reduced to the number formats its cell styles
// show: the reader stores one NumberFormat on each cell from the cell's
// style index.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/files/model.hpp"

namespace qiv::files {

struct XlsxStyles {
  std::string xml;     // the whole styles part; empty without one
  std::string prefix;  // of the styleSheet root, colon included
  std::vector<NumberFormat> formats;  // one per xf of the first cellXfs
  std::vector<std::string> xfs;       // the raw xf elements, same order
  std::optional<std::string> path;    // none without a styles relationship
  std::optional<std::optional<std::uint32_t>> bold_style;  // computed by the writer on first use
  std::map<std::uint32_t, std::string> num_fmts;
  std::map<std::pair<std::optional<std::uint32_t>, std::uint32_t>, std::uint32_t> style_cache;
  bool modified = false;
};

XlsxStyles styles_read(std::string xml, std::optional<std::string> path);

// What a format code shows, judged by its section for positive numbers.
NumberFormat number_format_of_code(std::string_view code);
NumberFormat number_format_of_id(std::uint32_t id, const std::map<std::uint32_t, std::string>& num_fmts);

}  // namespace qiv::files
