/*
 * Turns JSON edit requests into typed edits and applies them to a workbook, a document or plain
 * text. edits_from_input parses each object through edit_parse; the typed list then goes to the
 * apply function for the content at hand, which refuses edits of the wrong kind. Sheet and text
 * edits run strictly in list order, while document block edits are collected, sorted and applied
 * before layout and find/replace. The apply functions change their argument in place and stop at
 * the first refusal, so edits made before it remain in that object.
 */
#include "qiv/files/edits.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/text_replace.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/files/cell_text.hpp"
#include "qiv/files/markdown.hpp"
#include "qiv/files/office/formula_rewrite.hpp"

namespace qiv::files {

namespace {

// A value that is not an object counts as having no members, so callers need no check of their
// own. A key whose value is null still yields a pointer, which differs from a missing key. The
// pointer refers into the object and lives no longer than it.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view key) {
  return json_whole_number(member(object, key));
}

std::optional<double> number_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// A bare element becomes a row of one value: [1, [2, 3]] gives the rows {1} and {2, 3}.
Rows rows_of(const Json& array) {
  Rows rows;
  for (const auto& element : array) {
    if (element.is_array()) {
      rows.emplace_back(element.begin(), element.end());
    } else {
      rows.push_back({element});
    }
  }
  return rows;
}

// Step R: "rows" when it is an array, else "values" when "rows" is absent and
// it is an array, else one row of "value" when present.
Rows edit_rows(const Json& object) {
  // A "rows" that is present but not an array blocks "values" and leaves just "value" to be tried.
  // A null "value" still counts as present, which is how an edit empties a cell.
  const Json* rows = member(object, "rows");
  if (rows && rows->is_array()) return rows_of(*rows);
  if (!rows) {
    const Json* values = member(object, "values");
    if (values && values->is_array()) return rows_of(*values);
  }
  if (const Json* value = member(object, "value")) return {{*value}};
  return {};
}

// Ties a JSON key to its field in LayoutChange through a member pointer, with the inclusive range
// allowed for it. Parsing and range checking both loop over this one table, so they cannot
// disagree on a key or a limit.
struct LayoutField {
  std::string_view key;
  std::string_view name;  // in messages
  double min, max;
  std::optional<double> LayoutChange::*change;
};

// A new layout field needs an entry here and also an assignment in document_apply_edits, which
// copies the fields one by one.
const std::array<LayoutField, 8>& layout_fields() {
  static const std::array<LayoutField, 8> fields = {{
      {"line_spacing", "line spacing", 0.5, 4, &LayoutChange::line_spacing},
      {"paragraph_before", "paragraph before", 0, 144, &LayoutChange::paragraph_before},
      {"paragraph_after", "paragraph after", 0, 144, &LayoutChange::paragraph_after},
      {"character_spacing", "character spacing", -2, 20, &LayoutChange::character_spacing},
      {"margin_top", "top margin", 0, 6, &LayoutChange::margin_top},
      {"margin_right", "right margin", 0, 6, &LayoutChange::margin_right},
      {"margin_bottom", "bottom margin", 0, 6, &LayoutChange::margin_bottom},
      {"margin_left", "left margin", 0, 6, &LayoutChange::margin_left},
  }};
  return fields;
}

FileResult<Edit> refuse_any(const Json& object) {
  return std::unexpected(FileError::refused(
      "an edit is one of: {cell, value} or {cell, rows} (spreadsheets), {clear}, {add_sheet, rows}, {block, text}, "
      "{after, text}, {delete}, {format, value} (documents), {find, replace} (any file); got " +
      print_json(object)));
}

std::size_t count_values(const Rows& rows) {
  std::size_t n = 0;
  for (const auto& r : rows) n += r.size();
  return n;
}

// Replaces every occurrence in place; the number replaced.
std::size_t replace_in(std::string& text, std::string_view find, std::string_view replace) {
  // The text is touched only when something was found, and callers use a zero count to refuse an
  // edit that would do nothing.
  std::size_t count = 0;
  std::string out = replace_all(text, find, replace, &count);
  if (count) text = std::move(out);
  return count;
}

}  // namespace

std::optional<std::uint64_t> json_whole_number(const Json* value) {
  // The parser keeps a whole number written without sign, fraction or
  // exponent as an unsigned integer; values built in code may be signed.
  if (!value || !value->is_number_integer()) return std::nullopt;
  // The sign has to be tested before the unsigned read below, which would turn -1 into a huge
  // block number. A float such as 2.0 was already turned away above.
  if (!value->is_number_unsigned() && value->get<std::int64_t>() < 0) return std::nullopt;
  return value->get<std::uint64_t>();
}

// The first form that matches wins, so the order of the tests is part of the behaviour: an object
// with both "find" and "cell" is a find/replace. A key of the wrong type counts as absent, so
// {"block": "2"} matches nothing and reaches refuse_any. Only the shape is judged here; cell
// names, sheet names, block numbers and ranges are checked when the edit is applied.
FileResult<Edit> edit_parse(const Json& object) {
  const std::optional<std::string> sheet = string_member(object, "sheet");
  if (auto find = string_member(object, "find")) {
    // Without a string "replace" the found text is deleted.
    return edit::FindReplace{*find, string_member(object, "replace").value_or("")};
  }
  if (auto name = string_member(object, "add_sheet")) return edit::AddSheet{*name, edit_rows(object)};
  if (auto name = string_member(object, "delete_sheet")) return edit::DeleteSheet{*name};
  {
    auto from = string_member(object, "rename_sheet");
    auto to = string_member(object, "to");
    // Both names are needed; with one missing, the object goes on to the later forms.
    if (from && to) return edit::RenameSheet{*from, *to};
  }
  if (auto range = string_member(object, "clear")) return edit::Clear{*range, sheet};
  {
    auto cell = string_member(object, "cell");
    if (!cell) cell = string_member(object, "at");
    if (cell) {
      Rows rows = edit_rows(object);
      // This catches a missing value and an empty "rows" list. A list holding one empty row
      // passes, and writes nothing later.
      if (rows.empty()) return std::unexpected(FileError::refused("the edit at " + *cell + " needs `value` or `rows`"));
      return edit::SetCells{*cell, std::move(rows), sheet};
    }
  }
  // Zero gets through here and is refused in document_apply_edits, where blocks count from 1. For
  // "after", zero is valid and means the start of the document.
  if (auto n = unsigned_member(object, "delete")) return edit::DeleteBlock{*n};
  if (auto n = unsigned_member(object, "block")) return edit::ReplaceBlock{*n, string_member(object, "text").value_or("")};
  if (auto n = unsigned_member(object, "after")) return edit::InsertAfter{*n, string_member(object, "text").value_or("")};
  {
    auto format = string_member(object, "format");
    auto value = number_member(object, "value");
    // "value" must be a number here, although the same key takes other types in a cell edit. The
    // cell form is tested earlier, so the two do not collide.
    if (format && value) {
      for (const auto& f : layout_fields()) {
        if (f.key == *format) {
          LayoutChange change;
          change.*(f.change) = *value;
          return edit::Layout{change};
        }
      }
      return std::unexpected(FileError::refused("unknown document format `" + *format + "`"));
    }
  }
  if (const Json* layout = member(object, "layout"); layout && layout->is_object()) {
    LayoutChange change;
    bool any = false;
    // Unknown keys and values that are not numbers are passed over as long as something usable
    // remains: {"line_spacing": 1.5, "color": 2} changes the line spacing alone.
    for (const auto& f : layout_fields()) {
      if (auto v = number_member(*layout, f.key)) {
        change.*(f.change) = *v;
        any = true;
      }
    }
    if (const Json* sections = member(*layout, "section_margins"); sections && sections->is_array()) {
      std::vector<SectionMargins> list;
      for (const auto& s : *sections) {
        auto t = number_member(s, "top"), r = number_member(s, "right"), b = number_member(s, "bottom"),
             l = number_member(s, "left");
        // A section is taken only when its four sides are all numbers, since SectionMargins has no
        // way to mark a side as unset.
        if (t && r && b && l) list.push_back({*t, *r, *b, *l});
      }
      change.section_margins = std::move(list);
      any = true;
    }
    if (!any) return std::unexpected(FileError::refused("`layout` has no formatting values"));
    return edit::Layout{change};
  }
  return refuse_any(object);
}

// One refused element refuses the whole list, before anything has been applied. A single object is
// accepted as a list of one, and an empty array gives an empty list without a refusal.
FileResult<std::vector<Edit>> edits_from_input(const Json& edits) {
  std::vector<Edit> out;
  if (edits.is_array()) {
    for (const auto& element : edits) out.push_back(QIV_TRY(edit_parse(element)));
    return out;
  }
  if (edits.is_object()) {
    out.push_back(QIV_TRY(edit_parse(edits)));
    return out;
  }
  return std::unexpected(FileError::refused("`edits` is a list of edits"));
}

// Gives a one-line summary of an edit, also used in the refusal from edit_not_applicable. For
// block texts, a summary ending in a colon means the text itself was too long or had several lines
// and is not included.
std::string edit_describe(const Edit& e) {
  auto prefix = [](const std::optional<std::string>& sheet) { return sheet ? *sheet + "!" : std::string(); };
  if (const auto* s = std::get_if<edit::SetCells>(&e)) {
    const std::size_t n = count_values(s->rows);
    if (n == 1) {
      const Json* v = nullptr;
      // The single value need not be in the first row, as in [[], [5]]. The count of 1 guarantees
      // that some row has it, so v is set when the loop ends.
      for (const auto& r : s->rows) {
        if (!r.empty()) v = &r.front();
      }
      const std::string text = v->is_string() ? v->get<std::string>() : print_json(*v);
      return prefix(s->sheet) + s->cell + " = " + clip_chars_flat(text, 40);
    }
    return std::to_string(n) + " cells from " + prefix(s->sheet) + s->cell;
  }
  if (const auto* c = std::get_if<edit::Clear>(&e)) return "clear " + prefix(c->sheet) + c->range;
  if (const auto* a = std::get_if<edit::AddSheet>(&e)) {
    if (a->rows.empty()) return "add sheet " + a->name;
    return "add sheet " + a->name + " (" + std::to_string(a->rows.size()) + " rows)";
  }
  if (const auto* d = std::get_if<edit::DeleteSheet>(&e)) return "delete sheet " + d->name;
  if (const auto* r = std::get_if<edit::RenameSheet>(&e)) return "rename sheet " + r->from + " to " + r->to;
  if (const auto* r = std::get_if<edit::ReplaceBlock>(&e)) {
    const std::string n = std::to_string(r->block);
    // Replacing a block with blank text is described as the deletion it amounts to.
    if (trim_unicode_whitespace(r->text).empty()) return "delete block " + n;
    if (r->text.find('\n') == std::string::npos && utf8::char_count(r->text) <= 60) return "block " + n + ": " + r->text;
    return "replace block " + n + " with:";
  }
  if (const auto* i = std::get_if<edit::InsertAfter>(&e)) {
    const std::string n = std::to_string(i->after);
    if (i->text.find('\n') == std::string::npos && utf8::char_count(i->text) <= 60) return "after block " + n + ": " + i->text;
    if (i->after >= 1) return "insert after block " + n + ":";
    return "insert at the start:";
  }
  if (const auto* d = std::get_if<edit::DeleteBlock>(&e)) return "delete block " + std::to_string(d->block);
  if (std::holds_alternative<edit::Layout>(e)) return "change document formatting";
  // FindReplace is what remains after the tests above. std::get throws on another alternative, so
  // a new edit type needs its own branch before this point.
  const auto& f = std::get<edit::FindReplace>(e);
  return "\"" + clip_chars_flat(f.find, 30) + "\" to \"" + clip_chars_flat(f.replace, 30) + "\"";
}

// The advice depends on the kind of file, not on the edit: a PDF shares the document text, and
// kinds without a case of their own get the text-file advice.
FileError edit_not_applicable(FileKind kind, const Edit& edit) {
  std::string what;
  switch (kind) {
    case FileKind::Sheet:
      what = "a spreadsheet takes {cell, value}, {cell, rows}, {clear}, {add_sheet}, {delete_sheet}, {rename_sheet} "
             "and {find, replace}";
      break;
    case FileKind::Document:
    case FileKind::Pdf:
      what = "a document takes {block, text}, {after, text}, {delete}, {layout} and {find, replace}";
      break;
    default:
      what = "a text file takes {find, replace}, or files.write with the whole text";
  }
  return FileError::refused("`" + edit_describe(edit) + "` does not apply here: " + what);
}

std::optional<FileError> sheet_name_refusal(std::string_view name) {
  // Length is counted in characters, not bytes: 31 letters "é" take 62 bytes and are still
  // accepted.
  const std::size_t chars = utf8::char_count(name);
  if (chars < 1 || chars > 31 || name.find_first_of("[]:*?/\\") != std::string::npos) {
    return FileError::refused("`" + std::string(name) + "` cannot name a sheet (1 to 31 characters, none of [ ] : * ? / \\)");
  }
  return std::nullopt;
}

// Without a name the first sheet is meant. A given name is trimmed and compared without regard to
// ASCII case, so " data " finds "Data", but "É" does not find "é". The names gathered on the way
// serve the refusal, which lists the existing sheets.
FileResult<std::size_t> sheet_find(const Workbook& workbook, const std::optional<std::string>& name) {
  if (!name) {
    if (workbook.sheets.empty()) return std::unexpected(FileError::refused("the workbook has no sheet"));
    return 0;
  }
  const std::string_view wanted = trim_unicode_whitespace(*name);
  std::string names;
  for (std::size_t i = 0; i < workbook.sheets.size(); ++i) {
    if (ascii_iequals(workbook.sheets[i].name, wanted)) return i;
    if (i) names += ", ";
    names += workbook.sheets[i].name;
  }
  return std::unexpected(FileError::refused("no sheet named " + *name + "; the sheets are " + names));
}

// Reads a value much as if it had been typed into a cell that already has this format. Strings are
// tried as formula, number, percentage, boolean and date in that order, and become text when none
// fits. Null and blank strings give an empty cell, which sheet_write_rows takes as a request to
// remove it.
Cell cell_from_json(const Json& value, NumberFormat format) {
  Cell cell;
  cell.format = format;
  if (value.is_null()) return cell;
  if (value.is_boolean()) {
    cell.value = cell_value::Bool{value.get<bool>()};
    return cell;
  }
  if (value.is_number()) {
    cell.value = cell_value::Number{value.get<double>()};
    return cell;
  }
  if (!value.is_string()) {
    cell.value = cell_value::Text{print_json(value)};
    return cell;
  }
  const std::string raw = value.get<std::string>();
  const std::string_view t = trim_unicode_whitespace(raw);
  if (t.empty()) return cell;
  if (t.front() == '=') {
    // Formulas are stored without the equals sign: "= SUM(A1:A2)" becomes "SUM(A1:A2)". A lone "="
    // has nothing after it and falls through to end as text.
    const std::string_view rest = trim_unicode_whitespace(t.substr(1));
    if (!rest.empty()) {
      cell.formula = std::string(rest);
      return cell;
    }
  }
  if (auto x = number_text_parse(t)) {
    cell.value = cell_value::Number{*x};
    return cell;
  }
  if (t.back() == '%') {
    if (auto x = number_text_parse(t.substr(0, t.size() - 1))) {
      cell.value = cell_value::Number{*x / 100};
      // "12%" is stored as 0.12 with no decimals and "12.5%" as 0.125 with one. A cell already
      // formatted as a percentage keeps its own number of decimals.
      if (format.kind != NumberFormatKind::Percent) {
        cell.format = {NumberFormatKind::Percent, static_cast<std::uint8_t>(*x != std::trunc(*x) ? 1 : 0)};
      }
      return cell;
    }
  }
  if (ascii_iequals(t, "true") || ascii_iequals(t, "false")) {
    cell.value = cell_value::Bool{ascii_iequals(t, "true")};
    return cell;
  }
  // A date is recognised only where the cell already has a date format; elsewhere the same
  // characters stay text, so a code that looks like a date is not converted.
  if (format.kind == NumberFormatKind::Date || format.kind == NumberFormatKind::DateTime) {
    if (auto serial = date_text_to_serial(t)) {
      cell.value = cell_value::Number{*serial};
      return cell;
    }
  }
  // The untrimmed string is kept, so blanks around real text survive.
  cell.value = cell_value::Text{raw};
  return cell;
}

// Writes a block of rows with its top left corner at the zero-based row and column. Rows may
// differ in length, and positions past a row's end are left alone: [[1, null], [3]] at B2 sets B2
// and B3, removes C2 and does not touch C3.
void sheet_write_rows(Sheet& sheet, std::uint32_t row, std::uint32_t column, const Rows& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < rows[i].size(); ++j) {
      const CellKey key{static_cast<std::uint32_t>(row + i), static_cast<std::uint32_t>(column + j)};
      auto it = sheet.cells.find(key);
      // The old format is copied before the cell is replaced, so a new number keeps the look of
      // the one it replaces.
      const NumberFormat format = it == sheet.cells.end() ? NumberFormat{} : it->second.format;
      Cell cell = cell_from_json(rows[i][j], format);
      // An empty cell is represented by having no entry, so clearing a cell drops its format as
      // well.
      if (!cell.formula && std::holds_alternative<cell_value::Empty>(cell.value)) {
        if (it != sheet.cells.end()) sheet.cells.erase(it);
      } else {
        sheet.cells[key] = std::move(cell);
      }
    }
  }
}

// Each edit sees the result of those before it, so a sheet added or renamed earlier in the list
// can be addressed by its new name. A refusal returns at once, before the recalculation, so the
// workbook must not be used as a finished result after an error.
FileResult<void> sheet_apply_edits(Workbook& workbook, const std::vector<Edit>& edits) {
  for (const auto& e : edits) {
    if (const auto* s = std::get_if<edit::SetCells>(&e)) {
      const std::size_t index = QIV_TRY(sheet_find(workbook, s->sheet));
      auto at = cell_ref_parse(s->cell);
      if (!at) return std::unexpected(FileError::refused("`" + s->cell + "` is not a cell like B4"));
      sheet_write_rows(workbook.sheets[index], at->first, at->second, s->rows);
    } else if (const auto* c = std::get_if<edit::Clear>(&e)) {
      const std::size_t index = QIV_TRY(sheet_find(workbook, c->sheet));
      auto range = cell_range_parse(c->range);
      if (!range) return std::unexpected(FileError::refused("`" + c->range + "` is not a range like A2:C9"));
      // Both ends of the range are included. The entries go away whole, with their formulas and
      // formats, and formulas elsewhere that refer to them are left as written.
      std::erase_if(workbook.sheets[index].cells, [&](const auto& entry) {
        const auto [r, col] = entry.first;
        return r >= range->first_row && r <= range->last_row && col >= range->first_column &&
               col <= range->last_column;
      });
    } else if (const auto* a = std::get_if<edit::AddSheet>(&e)) {
      const std::string name(trim_unicode_whitespace(a->name));
      if (auto refusal = sheet_name_refusal(name)) return std::unexpected(std::move(*refusal));
      // The trimmed name is compared without ASCII case, as in sheet_find; two sheets differing
      // just in case could not be told apart there.
      for (const auto& sheet : workbook.sheets) {
        if (ascii_iequals(sheet.name, name)) {
          return std::unexpected(FileError::refused("there is already a sheet named " + name));
        }
      }
      Sheet sheet;
      sheet.name = name;
      sheet_write_rows(sheet, 0, 0, a->rows);
      workbook.sheets.push_back(std::move(sheet));
    } else if (const auto* d = std::get_if<edit::DeleteSheet>(&e)) {
      const std::size_t index = QIV_TRY(sheet_find(workbook, d->name));
      if (workbook.sheets.size() == 1) return std::unexpected(FileError::refused("a workbook keeps at least one sheet"));
      workbook.sheets.erase(workbook.sheets.begin() + static_cast<std::ptrdiff_t>(index));
    } else if (const auto* r = std::get_if<edit::RenameSheet>(&e)) {
      const std::size_t index = QIV_TRY(sheet_find(workbook, r->from));
      const std::string to(trim_unicode_whitespace(r->to));
      for (std::size_t i = 0; i < workbook.sheets.size(); ++i) {
        // Skipping the sheet itself allows a change of case alone, such as "data" to "Data".
        if (i != index && ascii_iequals(workbook.sheets[i].name, to)) {
          return std::unexpected(FileError::refused("there is already a sheet named " + to));
        }
      }
      // A workbook file cannot hold a sheet name outside this rule, and other
      // programs drop such a sheet with its data.
      if (auto refusal = sheet_name_refusal(to)) return std::unexpected(std::move(*refusal));
      // References to the sheet follow it; a reference without a sheet name
      // keeps meaning its own sheet.
      const std::string from = workbook.sheets[index].name;
      for (auto& sheet : workbook.sheets) {
        for (auto& [key, cell] : sheet.cells) {
          if (cell.formula) cell.formula = formula_rename_sheet(*cell.formula, from, to);
        }
      }
      workbook.sheets[index].name = to;
    } else if (const auto* f = std::get_if<edit::FindReplace>(&e)) {
      if (f->find.empty()) return std::unexpected(FileError::refused("`find` is empty"));
      std::size_t changed = 0;
      for (auto& sheet : workbook.sheets) {
        for (auto& [key, cell] : sheet.cells) {
          auto* text = std::get_if<cell_value::Text>(&cell.value);
          // Formulas and numbers are left alone, so finding "12" does not match a cell holding the
          // number 12. A changed cell stays text even if the result looks like a number: removing
          // "x" from "x12" leaves the text "12".
          if (cell.formula || !text) continue;
          if (replace_in(text->text, f->find, f->replace)) ++changed;
        }
      }
      if (!changed) return std::unexpected(FileError::refused("no cell contains \"" + f->find + "\""));
    } else {
      return std::unexpected(edit_not_applicable(FileKind::Sheet, e));
    }
  }
  // Recalculating once at the end is enough because no edit reads a formula's result. Formula
  // cells made by cell_from_json have no value until this runs.
  recalculate_workbook(workbook);
  return {};
}

// Works in two passes. Block edits come first, with their numbers referring to the document as it
// was passed in; layout and find/replace follow in list order. A find/replace therefore also
// searches text inserted by an edit that stands later in the list.
FileResult<void> document_apply_edits(Document& document, const std::vector<Edit>& edits) {
  // One pending block edit: its block number, whether it changes that block or inserts after it,
  // and a pointer into the caller's edits, which must stay in place until the pass is over.
  struct Entry {
    std::uint64_t n;
    bool changes;
    const Edit* edit;
  };
  std::vector<Entry> entries;
  // Taken before any change, so an edit cannot address a block that another edit of the same list
  // creates.
  const std::uint64_t count = document.blocks.size();
  auto no_block = [&](std::uint64_t n) {
    return FileError::refused("there is no block " + std::to_string(n) + "; the document has blocks 1 to " +
                              std::to_string(count));
  };
  for (const auto& e : edits) {
    if (std::holds_alternative<edit::Layout>(e) || std::holds_alternative<edit::FindReplace>(e)) continue;
    if (const auto* r = std::get_if<edit::ReplaceBlock>(&e)) {
      if (r->block < 1 || r->block > count) return std::unexpected(no_block(r->block));
      entries.push_back({r->block, true, &e});
    } else if (const auto* d = std::get_if<edit::DeleteBlock>(&e)) {
      if (d->block < 1 || d->block > count) return std::unexpected(no_block(d->block));
      entries.push_back({d->block, true, &e});
    } else if (const auto* i = std::get_if<edit::InsertAfter>(&e)) {
      // Zero is allowed, unlike for the other block edits, and inserts before the first block.
      if (i->after > count) return std::unexpected(no_block(i->after));
      entries.push_back({i->after, false, &e});
    } else {
      return std::unexpected(edit_not_applicable(FileKind::Document, e));
    }
  }
  // Working from the highest number down keeps the lower numbers valid: deleting block 4 does not
  // move block 2. At equal numbers the insertion goes first, while block n is still a single
  // block; if it had already been replaced by two, the insertion would land between them.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.n != b.n) return a.n > b.n;
    return !a.changes && b.changes;
  });
  std::vector<std::uint64_t> changed;
  for (const auto& entry : entries) {
    auto& blocks = document.blocks;
    if (entry.changes) {
      // Replacing and deleting the same block conflict, as do two replacements. After the first,
      // the position may hold a different block, so the second is refused.
      if (std::find(changed.begin(), changed.end(), entry.n) != changed.end()) {
        return std::unexpected(FileError::refused("block " + std::to_string(entry.n) + " is changed twice"));
      }
      changed.push_back(entry.n);
      std::vector<Block> fresh;
      if (const auto* r = std::get_if<edit::ReplaceBlock>(entry.edit)) fresh = blocks_from_markdown(r->text);
      const auto at = blocks.begin() + static_cast<std::ptrdiff_t>(entry.n - 1);
      // The first new block takes over the source of the old one. This has to happen before the
      // erase, which invalidates the iterator.
      if (!fresh.empty()) fresh.front().source = at->source;
      // erase returns the position that followed the old block, so the new blocks land where it
      // stood. With no new blocks, as for a deletion, the insert does nothing.
      const auto pos = blocks.erase(at);
      blocks.insert(pos, fresh.begin(), fresh.end());
    } else {
      std::vector<Block> fresh = blocks_from_markdown(std::get<edit::InsertAfter>(*entry.edit).text);
      // The one-based number n used as a zero-based offset points just behind block n, and zero
      // points at the start.
      blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(entry.n), fresh.begin(), fresh.end());
    }
  }
  for (const auto& e : edits) {
    if (const auto* l = std::get_if<edit::Layout>(&e)) {
      const LayoutChange& c = l->change;
      for (const auto& f : layout_fields()) {
        const auto& v = c.*(f.change);
        // The limits are inclusive: a line spacing of 4 passes and 4.1 is refused. NaN needs the
        // explicit finite test because both comparisons are false for it. Every field is checked
        // before the first is assigned, so a refused layout edit changes none of them.
        if (v && (!std::isfinite(*v) || *v < f.min || *v > f.max)) {
          return std::unexpected(FileError::refused(std::string(f.name) + " must be from " + number_to_text(f.min) +
                                                    " to " + number_to_text(f.max)));
        }
      }
      if (c.section_margins) {
        for (const auto& s : *c.section_margins) {
          const std::array<std::pair<double, std::string_view>, 4> sides = {
              {{s.top, "top margin"}, {s.right, "right margin"}, {s.bottom, "bottom margin"}, {s.left, "left margin"}}};
          for (const auto& [v, name] : sides) {
            // Section margins are not in the layout_fields table, so its margin limits of 0 and 6
            // are repeated here and must change together with it.
            if (!std::isfinite(v) || v < 0 || v > 6) {
              return std::unexpected(FileError::refused(std::string(name) + " must be from 0 to 6"));
            }
          }
        }
      }
      if (c.line_spacing) document.line_spacing = *c.line_spacing;
      if (c.paragraph_before) document.paragraph_before = *c.paragraph_before;
      if (c.paragraph_after) document.paragraph_after = *c.paragraph_after;
      if (c.character_spacing) document.character_spacing = *c.character_spacing;
      if (c.margin_top) document.margin_top = c.margin_top;
      if (c.margin_right) document.margin_right = c.margin_right;
      if (c.margin_bottom) document.margin_bottom = c.margin_bottom;
      if (c.margin_left) document.margin_left = c.margin_left;
      // Runs after the single margins and overwrites all four, so section values win when one edit
      // has both.
      if (c.section_margins) {
        document.section_margins = *c.section_margins;
        const auto& list = document.section_margins;
        // Gives the margin shared by all sections, or nothing when they differ: 1 and 1.00005
        // count as equal and give 1, while 1 and 1.5 give no common value. The tolerance absorbs
        // small rounding differences.
        auto common = [&](double SectionMargins::*side) -> std::optional<double> {
          if (list.empty()) return std::nullopt;
          const double first = list.front().*side;
          for (const auto& s : list) {
            if (std::fabs(s.*side - first) > 0.0001) return std::nullopt;
          }
          return first;
        };
        document.margin_top = common(&SectionMargins::top);
        document.margin_right = common(&SectionMargins::right);
        document.margin_bottom = common(&SectionMargins::bottom);
        document.margin_left = common(&SectionMargins::left);
      }
    } else if (const auto* f = std::get_if<edit::FindReplace>(&e)) {
      if (f->find.empty()) return std::unexpected(FileError::refused("`find` is empty"));
      std::size_t replaced = 0;
      for (auto& block : document.blocks) {
        // Each block text and table cell is searched by itself, so a phrase that runs across two
        // of them is not found. One match anywhere is enough for the edit to succeed.
        replaced += replace_in(block.text, f->find, f->replace);
        for (auto& row : block.rows) {
          for (auto& cell : row) replaced += replace_in(cell, f->find, f->replace);
        }
      }
      if (!replaced) return std::unexpected(FileError::refused("the document does not contain \"" + f->find + "\""));
    }
  }
  return {};
}

// Each replacement works on the result of the one before: "a" to "b" followed by "b" to "c" turns
// every "a" into "c". Text produced by an earlier edit can also satisfy a later find that the
// original text would not.
FileResult<void> text_apply_edits(std::string& text, const std::vector<Edit>& edits) {
  for (const auto& e : edits) {
    const auto* f = std::get_if<edit::FindReplace>(&e);
    if (!f) return std::unexpected(edit_not_applicable(FileKind::Text, e));
    if (f->find.empty()) return std::unexpected(FileError::refused("`find` is empty"));
    if (!replace_in(text, f->find, f->replace)) {
      return std::unexpected(FileError::refused("the file does not contain \"" + f->find + "\""));
    }
  }
  return {};
}

}  // namespace qiv::files
