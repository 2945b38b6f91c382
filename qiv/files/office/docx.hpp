// Word documents (.docx): reading a package into blocks with their layout,
// writing an edited model back into the same package, and new documents
// from a fixed template.
//
//   auto source = docx_read(std::move(package));     // blocks with their byte ranges
//   Document model = docx_model_build(*source);      // what files.read shows
//   auto bytes = docx_write(std::move(*source), model, {});
//
// Nothing builds a tree: parts are scanned with the XML scanner, positions
// are byte offsets into a part's text, and changes are splices, so whatever
// was not changed keeps its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/files/file_kinds.hpp"
#include "qiv/files/model.hpp"
#include "qiv/files/office/package.hpp"

namespace qiv::files {

// The four document-wide layout values a document starts from.
struct LayoutDefaults {
  double line_spacing = 1.15;   // a multiple of a single line
  double paragraph_before = 0;  // points
  double paragraph_after = 8;   // points
  double character_spacing = 0; // points
};

struct StyleInfo {
  std::string name;  // lower-cased
  std::optional<std::string> based_on;
  std::optional<std::uint8_t> outline_level;
  std::optional<std::string> ppr, rpr;  // outer XML of the first direct children
};

struct DocxStyles {
  LayoutDefaults defaults;
  std::string prefix = "w:";
  std::string text;                 // empty without a styles part
  std::optional<std::string> part;  // present when the main part has a styles relationship
  std::map<std::string, StyleInfo> paragraph;  // by style id
};

struct DocxNumbering {
  std::optional<std::string> part;
  std::optional<std::string> text;
  std::map<std::string, std::string> num_to_abstract;
  std::map<std::pair<std::string, std::uint8_t>, std::string> formats;  // (abstract id, level) -> numFmt
  bool changed = false;
  std::optional<std::string> bullet_num_id, numbered_num_id;  // set while one write adds lists
};

struct SourceBlock {
  Block block;
  std::optional<std::string> ppr;        // a table's tblPr
  std::optional<std::string> first_rpr;
  std::optional<std::string> marker;     // a list marker typed as text
  XmlSpan gap;   // from the previous block's end to this element
  XmlSpan span;  // the element
};

struct DocxSource {
  Package package;
  std::string main_part;
  std::string main_text;
  DocxStyles styles;
  DocxNumbering numbering;
  std::vector<SourceBlock> blocks;
  std::size_t body_start = 0;  // just after the body's start tag
  std::size_t body_end = 0;    // the body's end tag
  std::optional<XmlSpan> body_section;
  std::size_t insert_at = 0;
  std::size_t tail_start = 0;
};

// What the layout edits of one call ask for, merged field by field.
using LayoutRequest = LayoutChange;

// Yes for an id the numbering does not know and for a level without a format.
bool numbering_is_bullet(const DocxNumbering& numbering, std::string_view num_id, std::uint8_t level);

SourceBlock docx_paragraph_read(std::string_view xml, const DocxStyles& styles, const DocxNumbering& numbering);

[[nodiscard]] std::expected<DocxSource, std::string> docx_read(Package package);
Document docx_model_build(const DocxSource& source);

// The section ranges of a main part: every sectPr, any depth, the scan going
// on after the end of each (a tracked change's inner sectPr is not another).
std::vector<XmlSpan> docx_sections(std::string_view main_text);

// Inline emphasis: "**" bold, "*" or "_" italic, backslash escapes.
std::vector<InlineRun> inline_runs_parse(std::string_view text);
std::string inline_runs_text(const std::vector<InlineRun>& runs);

// The level elements first..end-1 of a new list definition.
std::string numbering_levels_xml(bool numbered, std::string_view prefix, unsigned first = 0, unsigned end = 9);
// The accepted id with the smallest number (ids that are no number count as
// 4,294,967,295), the earlier on equal numbers; `best` when none beats it.
std::optional<std::string> lowest_num_id(const std::map<std::string, std::string>& instances,
                                         const std::function<bool(const std::string&)>& accept,
                                         std::optional<std::string> best = std::nullopt);

// Halves away from zero; beyond the signed 64-bit range the nearer end; NaN 0.
std::int64_t round_half_away(double value);

// Text edits of one element: the prefix of a local name ("w:" when none),
// an attribute set on the element's start tag (by qualified or by local
// name), inner XML appended as the last content.
std::string xml_element_prefix(std::string_view text, std::string_view local);
std::string xml_set_attribute(std::string_view element, std::string_view name, std::string_view value);
std::string xml_set_attribute_local(std::string_view element, std::string_view prefix, std::string_view local,
                                    std::string_view value);
std::string xml_append_child(std::string_view element, std::string_view inner);

// A new list definition; its numbering id, or none where the text has no room.
std::optional<std::string> docx_numbering_write(DocxNumbering& numbering, bool numbered);
void docx_defaults_write(DocxStyles& styles, const LayoutRequest& request, const Document& model, Package& package,
                         std::string_view main_part);
void docx_numbering_store(DocxSource& source);

std::string docx_runs_xml(std::string_view prefix, std::string_view text, std::string_view rpr_template);
std::string docx_block_xml(const Block& block, const std::optional<std::string>& ppr,
                           const std::optional<std::string>& first_rpr, const std::vector<Block>& blocks,
                           std::size_t index, DocxSource& source);

[[nodiscard]] std::expected<std::string, std::string> docx_write(DocxSource source, const Document& model,
                                                                 const LayoutRequest& request);

// The format operations: read, edit in place, create from Markdown.
[[nodiscard]] FileResult<FileContent> docx_format_read(std::string_view bytes);
[[nodiscard]] FileResult<std::string> docx_edit(std::string_view bytes, const std::vector<Edit>& edits);
[[nodiscard]] FileResult<std::string> docx_format_create(const FileContent& content);

// The five parts a new document starts from, in the order they are put.
const std::vector<PackagePart>& docx_template_parts();

}  // namespace qiv::files
