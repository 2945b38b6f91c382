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

// Equal kinds, and for Percent, Fixed and Thousands equal decimals.
bool number_formats_equal(NumberFormat a, NumberFormat b);

// What a format code shows, judged by its section for positive numbers.
NumberFormat number_format_of_code(std::string_view code);
NumberFormat number_format_of_id(std::uint32_t id, const std::map<std::uint32_t, std::string>& num_fmts);

}  // namespace qiv::files

namespace qiv::files {

// The style index a cell carries to show `wanted`, starting from its style
// `base`: number formats and cell styles are appended to the styles text as
// needed, each (base, format) pair at most once.
std::optional<std::uint32_t> number_format_style(XlsxStyles& styles, std::optional<std::uint32_t> base,
                                                 NumberFormat wanted);
// Appends one xf to the first cellXfs; its index, or none without a place for it.
std::optional<std::uint32_t> append_cell_xf(XlsxStyles& styles, std::string_view xf);
std::optional<std::uint32_t> sheet_id_of(std::string_view sheet_tag);

}  // namespace qiv::files
