/*
 * Builds the descriptors of five file actions: list, read, search, write and edit. Small helpers
 * assemble JSON Schema fragments, which become each action's input schema, and the finished list
 * is handed out through one kept object. The edit schema has to stay in step with edit_parse in
 * edits.cpp, which turns the same objects into typed edits.
 */
#include "qiv/files/tool.hpp"

namespace qiv::files {

namespace {

// An empty description leaves the key out, so the short fields inside edit operations carry a type
// and nothing more.
Json prop(std::string_view type, std::string_view description = {}) {
  Json p = Json::object({{"type", type}});
  if (!description.empty()) p["description"] = description;
  return p;
}

// Null is not offered for a single value, whereas rows_schema allows it inside rows.
Json cell_value_type() { return Json::object({{"type", Json::array({"string", "number", "boolean"})}}); }

// Closing the object to extra keys keeps the forms apart: {cell, value, rows} matches neither
// {cell, value} nor {cell, rows}. A new optional key such as "sheet" must therefore be listed in
// the properties of every form that takes it.
Json operation(std::vector<std::string> required, Json properties) {
  return Json::object({{"type", "object"},
                       {"required", std::move(required)},
                       {"properties", std::move(properties)},
                       {"additionalProperties", false}});
}

// With nullopt the "required" key is absent altogether, as for files.list, whose path is optional.
// Unlike operation, this leaves the object open to further keys.
Json schema(std::optional<std::vector<std::string>> required, Json properties) {
  Json s = Json::object({{"type", "object"}});
  if (required) s["required"] = std::move(*required);
  s["properties"] = std::move(properties);
  return s;
}

// The callers pass auto_eligible as true for the two mutate actions and false for the three read
// actions; risk and eligibility are separate arguments, so a new action must choose both.
runtime::ActionDescriptor descriptor(std::string name, std::string summary, RiskTier risk, Json input_schema,
                                     bool auto_eligible) {
  auto d = runtime::ActionDescriptor::make(std::move(name), std::move(summary), risk);
  d.input_schema = std::move(input_schema);
  d.auto_eligible = auto_eligible;
  return d;
}

}  // namespace

// Two nested arrays: the outer holds rows, the inner the values of one row. Null is allowed so
// that a row can skip or empty a position: [1, null, 3] written at A1 sets A1 and C1 and removes
// whatever B1 held.
Json rows_schema(std::string_view description) {
  Json s = Json::object(
      {{"type", "array"},
       {"items", Json::object({{"type", "array"},
                               {"items", Json::object({{"type", Json::array({"string", "number", "boolean", "null"})}})}})}});
  if (!description.empty()) s["description"] = description;
  return s;
}

// One schema per edit form, joined by anyOf. edit_parse also understands "at", "values" and
// "layout", which are not offered here, so this list is narrower than the parser. A form added
// here needs a branch there, or it ends in the parser's general refusal.
Json edit_items_schema() {
  Json ops = Json::array({
      operation({"find", "replace"}, Json::object({{"find", prop("string")}, {"replace", prop("string")}})),
      operation({"cell", "value"},
                Json::object({{"cell", prop("string")}, {"value", cell_value_type()}, {"sheet", prop("string")}})),
      operation({"cell", "rows"},
                Json::object({{"cell", prop("string")}, {"rows", rows_schema("")}, {"sheet", prop("string")}})),
      operation({"clear"}, Json::object({{"clear", prop("string")}, {"sheet", prop("string")}})),
      operation({"add_sheet"}, Json::object({{"add_sheet", prop("string")}, {"rows", rows_schema("")}})),
      operation({"rename_sheet", "to"}, Json::object({{"rename_sheet", prop("string")}, {"to", prop("string")}})),
      operation({"delete_sheet"}, Json::object({{"delete_sheet", prop("string")}})),
      operation({"block", "text"}, Json::object({{"block", prop("integer")}, {"text", prop("string")}})),
      operation({"after", "text"}, Json::object({{"after", prop("integer")}, {"text", prop("string")}})),
      operation({"delete"}, Json::object({{"delete", prop("integer")}})),
      operation({"format", "value"}, Json::object({{"format", prop("string")}, {"value", prop("number")}})),
  });
  return Json::object({{"anyOf", std::move(ops)}});
}

namespace {

std::vector<runtime::ActionDescriptor> build_files_tool_descriptors() {
  std::vector<runtime::ActionDescriptor> out;
  out.push_back(descriptor("files.list", "list the files under a folder of the project (default: its root)",
                           RiskTier::read,
                           schema(std::nullopt, Json::object({{"path", prop("string", "a folder, relative to the project root")}})),
                           false));
  out.push_back(descriptor(
      "files.read",
      "read a file of the project: text, a spreadsheet (.xlsx, .csv) as rows with cell names, a document (.docx) as "
      "numbered blocks, or the text of a PDF",
      RiskTier::read,
      schema(std::vector<std::string>{"path"},
             Json::object({{"path", prop("string", "relative to the project root")},
                           {"sheet", prop("string", "spreadsheets: one sheet")},
                           {"range", prop("string", "spreadsheets: cells like A1:F50")},
                           {"from", prop("integer", "documents: first block; text: first line")}})),
      false));
  out.push_back(descriptor(
      "files.search",
      "find text across the project's files, inside spreadsheets and documents too, and files and folders by name",
      RiskTier::read,
      schema(std::vector<std::string>{"query"},
             Json::object({{"query", prop("string", "text to find (case-insensitive)")},
                           {"path", prop("string", "a folder or file to search in")}})),
      false));
  // No key is required within a sheet object, so the schema alone does not ensure that a sheet has
  // a name or rows.
  Json sheets = Json::object(
      {{"type", "array"},
       {"description", "spreadsheets with several sheets"},
       {"items", Json::object({{"type", "object"},
                               {"properties", Json::object({{"name", prop("string")}, {"rows", rows_schema("")}})}})}});
  out.push_back(descriptor(
      "files.write",
      "create or replace a whole file: text; a document (.docx) from Markdown; a spreadsheet (.xlsx, .csv) from rows",
      RiskTier::mutate,
      schema(std::vector<std::string>{"path"},
             Json::object({{"path", prop("string", "relative to the project root; the extension picks the format")},
                           {"text", prop("string",
                                         "the whole text; for .docx, Markdown: # headings, - and 1. lists, | tables, "
                                         "**bold**, *italic*")},
                           {"rows", rows_schema("spreadsheets with one sheet: rows of values; a value starting with = "
                                                "is a formula (=SUM(B2:B9))")},
                           {"sheets", std::move(sheets)}})),
      true));
  // The description tells the caller what the item schema cannot express: that edits apply in
  // order, that block numbers come from a read, and which units the layout values use. Keep it in
  // line with edit_items_schema and with the ranges in layout_fields.
  Json edits = Json::object(
      {{"type", "array"},
       {"description",
        "Apply in order. Sheets: set {cell,value|rows}; optionally add, clear, rename or delete a sheet; use sheet to "
        "target one. Documents: {block,text}, {after,text}, {delete}; numbers come from read. Set a read layout field "
        "with {format,value}; spacing is points, margins inches. Any file: {find,replace}."},
       {"items", edit_items_schema()}});
  // Both path and edits are required; "version" stays optional, so an edit may be sent without a
  // previous read.
  out.push_back(descriptor(
      "files.edit",
      "change part of a file and keep the rest (its look, formulas, other sheets): set cells or add a sheet in a "
      "spreadsheet (.xlsx, .csv), replace or insert blocks in a document (.docx), find and replace text in any file",
      RiskTier::mutate,
      schema(std::vector<std::string>{"path", "edits"},
             Json::object({{"path", prop("string")},
                           {"edits", std::move(edits)},
                           {"version", prop("string", "the version the last read gave; the edit is refused if the file "
                                                      "changed since")}})),
      true));
  return out;
}

}  // namespace

runtime::DescriptorList files_tool_descriptor_list() {
  // The object is created on the first call, which C++ makes thread-safe for a local static, and
  // is never deleted. Lists drawn from it therefore cannot be cut off by static destruction at
  // process exit. The builder takes no parameters, hence the empty key list.
  static auto& kept = *new runtime::KeptDescriptors;
  return kept.get({}, [](const std::vector<std::string>&) { return build_files_tool_descriptors(); });
}

}  // namespace qiv::files
