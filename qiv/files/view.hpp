// Views of an opened file: the FileView record the page shows, and the
// numbered text a model reads (within 12,000 bytes, with notes that say how
// to ask for the rest).
//
//   Json view = file_view_build(opened);
//   auto tv = file_text_view(opened, {.from = 40});   // or the failure text
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "qiv/core/json.hpp"
#include "qiv/files/library.hpp"
#include "qiv/files/limits.hpp"

namespace qiv::files {

// The kind a view shows: the Format's kind for the seven format names, else
// the content's.
FileKind file_view_kind(const OpenedFile& file);
Json file_view_build(const OpenedFile& file);

struct TextViewOptions {
  std::optional<std::uint64_t> from;  // first line or block, from 1
  std::optional<std::string> sheet;
  std::optional<std::string> range;
};

struct TextView {
  std::string text;
  std::optional<std::string> next;  // "from 41", or a range such as A41:F120
};

// The failure is a text for the model ("no sheet named ...", "`x` is not a
// range like A1:D40").
[[nodiscard]] std::expected<TextView, std::string> file_text_view(const OpenedFile& file, const TextViewOptions& options);
// "Data (A1:F50)" or "Data (A1:F50, and 1200 more rows not read)".
std::string sheet_label(const Sheet& sheet);

}  // namespace qiv::files
