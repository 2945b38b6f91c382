/*
 * Trims before it cuts, so outer white space never counts towards the limit.
 */
#include "qiv/orchestrate/records/text_cut.hpp"

#include "qiv/core/text.hpp"

namespace qiv::orchestrate {

std::string trim_and_cut(std::string_view text, std::size_t max_chars) {
  return qiv::clip_chars(qiv::trim_unicode_whitespace(text), max_chars);
}

}  // namespace qiv::orchestrate
