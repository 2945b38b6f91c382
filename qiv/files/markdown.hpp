// Document blocks as the small Markdown dialect agents read and write:
// "# heading", "- bullet", "1. item", "| table |", paragraphs, "<br>" for a
// line break inside a block. Each line makes its own block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qiv/files/model.hpp"

namespace qiv::files {

std::vector<Block> blocks_from_markdown(std::string_view text);
// One block as Markdown; what blocks_from_markdown reads back as the same
// kind, level and text.
std::string block_markdown(const Block& block);

}  // namespace qiv::files
