// The files.edit operations: parsing an edit object into an Edit, its
// one-line description, and applying edits to a workbook, a document or a
// plain text. Every refusal is a FileError Refused with the text the model
// reads; the first refusal ends the operation and the caller writes nothing.
//
//   auto edits = QIV_TRY(edits_from_input(input["edits"]));   // one object or a list
//   QIV_TRY(sheet_apply_edits(workbook, edits));
//   std::string line = edit_describe(edits[0]);               // "3 cells from B2"
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/files/file_kinds.hpp"
#include "qiv/files/model.hpp"
#include "qiv/files/office/formula_eval.hpp"

namespace qiv::files {

// A JSON whole number without sign (the form of block numbers and "from").
std::optional<std::uint64_t> json_whole_number(const Json* value);

[[nodiscard]] FileResult<Edit> edit_parse(const Json& object);
// An array gives one edit per element, an object a list of one; anything
// else "`edits` is a list of edits".
[[nodiscard]] FileResult<std::vector<Edit>> edits_from_input(const Json& edits);
std::string edit_describe(const Edit& edit);
FileError edit_not_applicable(FileKind kind, const Edit& edit);

// None when the name may name a sheet: 1 to 31 characters, none of
// [ ] : * ? / \; else the refusal.
std::optional<FileError> sheet_name_refusal(std::string_view name);
[[nodiscard]] FileResult<std::size_t> sheet_find(const Workbook& workbook, const std::optional<std::string>& name);
void sheet_write_rows(Sheet& sheet, std::uint32_t row, std::uint32_t column, const Rows& rows);
Cell cell_from_json(const Json& value, NumberFormat format);
// Applies the edits in order, then recalculates.
[[nodiscard]] FileResult<void> sheet_apply_edits(Workbook& workbook, const std::vector<Edit>& edits);

[[nodiscard]] FileResult<void> document_apply_edits(Document& document, const std::vector<Edit>& edits);
[[nodiscard]] FileResult<void> text_apply_edits(std::string& text, const std::vector<Edit>& edits);

}  // namespace qiv::files
