/*
 * Turns edited sheets back into the bytes of an xlsx package while keeping the text of unchanged
 * cells. xlsx_edit reads a package, applies the edits to a model and hands the states before and
 * after to xlsx_write; xlsx_format_create takes the same path from a built-in template without
 * sheets. xlsx_write rewrites changed worksheets, removes and adds others, then brings the
 * workbook text, relationships and content types in line. The worksheet writers add styles to the
 * shared book.styles as they go, so the styles part can be stored only after the last worksheet is
 * done.
 */
#include "qiv/files/office/xlsx_write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/files/cell_text.hpp"
#include "qiv/files/edits.hpp"
#include "qiv/files/office/formula_eval.hpp"
#include "qiv/files/office/formula_rewrite.hpp"
#include "qiv/files/office/formula_syntax.hpp"
#include "qiv/files/office/package.hpp"

namespace qiv::files {

namespace {

// The newline must stay the last character, since xlsx_write cuts one character off to get the
// declaration without it.
constexpr std::string_view kXlsxDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kWorksheetType = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";

std::string number_for_file(double x) {
  // Negative zero also compares equal to 0, so it is written without its sign.
  if (x == 0) return "0";
  // Below 1e15 a whole double is exact and fits std::int64_t, so 42.0 becomes 42.
  if (std::fabs(x) < 1e15 && x == std::trunc(x)) return std::to_string(static_cast<std::int64_t>(x));
  char buffer[512];
  // Without a precision, to_chars gives the shortest digits that read back as the same double, so
  // 0.1 stays 0.1. Fixed notation can be long: 1e308 takes 309 digits and the smallest doubles
  // need over 300 places, which 512 bytes hold.
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed);
  return std::string(buffer, r.ptr);
}

// Decides whether a cell's old text may be kept. One missing cell against a present one is a
// difference, two missing ones are not. Numbers are compared by their double alone, and formats
// only as far as they show differently.
bool cells_differ(const Cell* a, const Cell* b) {
  if (!a || !b) return a != b;
  if (a->formula != b->formula) return true;
  if (a->value.index() != b->value.index()) return true;
  if (const auto* n = std::get_if<cell_value::Number>(&a->value)) {
    if (!(n->value == std::get<cell_value::Number>(b->value).value)) return true;
  } else if (a->value != b->value) {
    return true;
  }
  return !number_formats_equal(a->format, b->format);
}

// The text with the start tag at `at` replaced by `tag`.
std::string splice(std::string_view text, std::size_t start, std::size_t end, std::string_view replacement) {
  // Cuts the bytes from start up to, but not including, end. The result is built in a new string,
  // so callers may assign it to the very string that text views.
  std::string out(text.substr(0, start));
  out += replacement;
  out += text.substr(end);
  return out;
}

}  // namespace

// Files store the function CONCAT under the name _xlfn.CONCAT, so the prefix is added where the
// formula calls it. A formula that does not tokenize is returned as it is.
std::string formula_for_file(std::string_view formula) {
  const auto tokens = formula_tokenize(formula);
  if (!tokens) return std::string(formula);
  std::string out(formula);
  // Token offsets refer to the original formula. Going from the last token to the first keeps them
  // valid in out, because an insertion shifts only the text behind it: in CONCAT(A1,CONCAT(B1))
  // the inner call is changed first.
  for (std::size_t i = tokens->size(); i-- > 0;) {
    const FormulaToken& t = (*tokens)[i];
    // Only a name without a sheet and directly followed by an opening parenthesis is a call; a
    // defined name spelled CONCAT stays as it is.
    if (t.kind != FormulaTokenKind::Name || t.sheet || i + 1 >= tokens->size() ||
        (*tokens)[i + 1].kind != FormulaTokenKind::OpenParen) {
      continue;
    }
    const std::string_view written = formula.substr(t.start, t.end - t.start);
    if (ascii_iequals(written, "CONCAT")) out.insert(t.start, "_xlfn.");
  }
  return out;
}

// Builds one c element from the cell's value type, with the formula before the value, as the
// schema orders them. A formula cell carries its current value too, so a program that does not
// recalculate still has something to show.
std::string xlsx_cell_element(std::string_view prefix, std::uint32_t row, std::uint32_t column,
                              std::optional<std::uint32_t> style, const Cell& cell, bool date1904) {
  const std::string p(prefix);
  // The tag is left open so that each value type can still add its t attribute.
  const std::string head = "<" + p + "c r=\"" + cell_name(row, column) + "\"" +
                           (style ? " s=\"" + std::to_string(*style) + "\"" : std::string());
  const std::string f =
      cell.formula ? "<" + p + "f>" + xml_escape(formula_for_file(*cell.formula)) + "</" + p + "f>" : std::string();
  const std::string close = "</" + p + "c>";
  auto v = [&](std::string_view text) { return "<" + p + "v>" + std::string(text) + "</" + p + "v>"; };
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, cell_value::Empty>) {
          return head + ">" + f + close;
        } else if constexpr (std::is_same_v<T, cell_value::Number>) {
          double n = x.value;
          // Date values in the model count from the 1900 system, and a 1904 workbook's serials are
          // 1462 days lower: 45292 is written as 43830. Plain numbers are not shifted.
          if (date1904 && (cell.format.kind == NumberFormatKind::Date || cell.format.kind == NumberFormatKind::DateTime)) {
            n -= 1462;
          }
          return head + ">" + f + v(number_for_file(n)) + close;
        } else if constexpr (std::is_same_v<T, cell_value::Text>) {
          // Typed text goes inline, so the shared string table needs no change. xml:space keeps
          // leading and trailing blanks from being lost.
          if (!cell.formula) {
            return head + " t=\"inlineStr\"><" + p + "is><" + p + "t xml:space=\"preserve\">" + xml_escape(x.text) + "</" +
                   p + "t></" + p + "is>" + close;
          }
          // Text computed by a formula has to be marked str, with the result in v; inlineStr is
          // for constants.
          return head + " t=\"str\">" + f + v(xml_escape(x.text)) + close;
        } else if constexpr (std::is_same_v<T, cell_value::Bool>) {
          return head + " t=\"b\">" + f + v(x.value ? "1" : "0") + close;
        } else {
          return head + " t=\"e\">" + f + v(xml_escape(x.text)) + close;
        }
      },
      cell.value);
}

// Finds or adds a bold font, then appends an xf that uses it. The outcome is kept in bold_style, a
// failure included, so the search runs once per workbook and new sheets share one header style.
std::optional<std::uint32_t> header_style(XlsxWorkbook& book) {
  XlsxStyles& styles = book.styles;
  if (styles.bold_style) return *styles.bold_style;
  auto compute = [&]() -> std::optional<std::uint32_t> {
    const std::string& p = styles.prefix;
    const std::string_view text = styles.xml;
    const auto fonts = xml_first_start(text, "fonts");
    if (!fonts) return std::nullopt;
    const std::size_t fonts_end = fonts->self_closing ? fonts->end : xml_element_end(text, fonts->start);
    std::vector<std::string_view> found;
    XmlTokens tokens{text.substr(0, fonts_end), fonts->end};
    while (auto t = xml_next_token(tokens)) {
      if (t->kind != XmlTokenKind::Start || xml_local_name(t->name) != "font") continue;
      const std::size_t end = t->self_closing ? t->end : xml_element_end(text, t->start);
      found.push_back(text.substr(t->start, end - t->start));
      // Moves past the font's own content, so the next token is a sibling. found then has one
      // entry per font, and a position in it is the fontId.
      tokens.offset = std::max(tokens.offset, end);
    }
    if (found.empty()) return std::nullopt;
    std::optional<std::uint32_t> bold;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (found[i].find("<b/>") != std::string_view::npos || found[i].find("<" + p + "b/>") != std::string_view::npos) {
        bold = static_cast<std::uint32_t>(i);
        break;
      }
    }
    // With no bold font present, the first one is copied with a b element added, so the header
    // keeps the sheet's usual typeface and size.
    if (!bold) {
      const std::string_view first = found.front();
      std::string font;
      if (first.ends_with("/>")) {
        font = "<" + p + "font><" + p + "b/></" + p + "font>";
      } else {
        // The b element goes right behind the start tag, ahead of the font's other properties.
        const std::size_t gt = first.find('>');
        font = std::string(first.substr(0, gt + 1)) + "<" + p + "b/>" + std::string(first.substr(gt + 1));
      }
      const std::string_view element = text.substr(fonts->start, fonts_end - fonts->start);
      auto inserted = xml_insert_before_close(element, p + "fonts", font);
      if (!inserted) return std::nullopt;
      const std::size_t gt = inserted->find('>');
      const std::string changed =
          set_tag_attribute(inserted->substr(0, gt + 1), "count", std::to_string(found.size() + 1)) + inserted->substr(gt + 1);
      styles.xml = splice(text, fonts->start, fonts_end, changed);
      styles.modified = true;
      // The new font was added last, so its index is the old count: with 2 fonts it gets fontId 2.
      // The views in found point into the replaced text by now, and only their number may still be
      // used.
      bold = static_cast<std::uint32_t>(found.size());
    }
    std::string xf = styles.xfs.empty()
                         ? "<" + p + "xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
                         : styles.xfs.front();
    // Just the start tag is patched; children such as alignment are put back behind it unchanged.
    XmlTokens xf_tokens{xf, 0};
    const auto tag = xml_next_token(xf_tokens);
    const std::size_t tag_end = tag ? tag->end : xf.size();
    std::string start = set_tag_attribute(std::string_view(xf).substr(0, tag_end), "fontId", std::to_string(*bold));
    start = set_tag_attribute(start, "applyFont", "1");
    xf = start + xf.substr(tag_end);
    const auto index = append_cell_xf(styles, xf);
    if (!index) return std::nullopt;
    // append_cell_xf leaves formats alone, so the entry for the new xf is added here to keep both
    // lists in step.
    styles.formats.push_back(NumberFormat{});
    return index;
  };
  styles.bold_style = compute();
  return *styles.bold_style;
}

namespace {

FileError shared_refusal(const Sheet& edited, CellKey key) {
  return FileError::refused(edited.name + "!" + cell_name(key.first, key.second) +
                            " belongs to a shared formula QIV cannot read; change it in another spreadsheet program");
}

}  // namespace

// Every map is walked once in key order: a position is never looked up, so an
// unchanged cell costs the copy of its text.
FileResult<std::string> rewrite_worksheet_from(const XlsxSheet& read, const std::map<CellKey, Cell>& read_cells,
                                               const Sheet& edited, XlsxWorkbook& book) {
  const std::string_view text = read.raw_xml ? std::string_view(*read.raw_xml) : std::string_view();
  const std::string& p = read.prefix;

  // Both maps are sorted, so walking them side by side finds deleted, added and altered cells in
  // one go. The resulting list is sorted too, which is_changed depends on.
  std::vector<CellKey> changed;
  {
    auto a = read_cells.begin();
    auto b = edited.cells.begin();
    while (a != read_cells.end() || b != edited.cells.end()) {
      if (b == edited.cells.end() || (a != read_cells.end() && a->first < b->first)) {
        changed.push_back((a++)->first);
      } else if (a == read_cells.end() || b->first < a->first) {
        changed.push_back((b++)->first);
      } else {
        if (cells_differ(&a->second, &b->second)) changed.push_back(a->first);
        ++a;
        ++b;
      }
    }
  }
  // A shared formula is written out in one cell and only referred to by the rest of its group.
  // Once one member changes, the whole group is written anew with a formula in each cell: if A1 to
  // A3 share one and A1 is edited, A2 and A3 no longer rely on it.
  std::set<std::string> touched;
  for (const auto& key : changed) {
    // A group whose master does not read cannot be written again with
    // explicit formulas: its children would lose theirs.
    if (read.unreadable_shared.contains(key)) return std::unexpected(shared_refusal(edited, key));
    const auto raw = read.raw_cells.find(key);
    if (raw != read.raw_cells.end() && raw->second.shared_index) touched.insert(*raw->second.shared_index);
  }
  // The edited cell itself may be readable while another member of its group is not. That member
  // would be rewritten as well, so the edit is refused before any output is built.
  if (!touched.empty()) {
    for (const auto& [key, raw] : read.raw_cells) {
      if (raw.shared_index && touched.contains(*raw.shared_index) && read.unreadable_shared.contains(key)) {
        return std::unexpected(shared_refusal(edited, key));
      }
    }
  }

  // The text up to the new sheetData start tag: the dimension is set there,
  // and the walk for it stops at sheetData, so the rest of the text is never
  // scanned or copied twice.
  std::string out(text.substr(0, read.data_start));
  out += "<" + p + "sheetData>";
  {
    XmlTokens tokens{out, 0};
    while (auto t = xml_next_token(tokens)) {
      if (t->kind != XmlTokenKind::Start) continue;
      const auto local = xml_local_name(t->name);
      if (local == "sheetData") break;
      if (local == "dimension") {
        const std::string tag =
            set_tag_attribute(std::string_view(out).substr(t->start, t->end - t->start), "ref", sheet_used_range(edited));
        // The tokens were taken from the old text of out, so the walk has to end once out is
        // replaced.
        out = splice(out, t->start, t->end, tag);
        break;
      }
    }
  }
  out.reserve(text.size() + out.size() + 64);

  auto changed_at = changed.begin();
  // The cursor moves only forward, so keys must be asked for in ascending order. Keys that are not
  // asked about do no harm, because the next call catches up.
  auto is_changed = [&](CellKey key) {
    while (changed_at != changed.end() && *changed_at < key) ++changed_at;
    return changed_at != changed.end() && *changed_at == key;
  };
  auto attrs = read.row_attrs.begin();
  auto raw_it = read.raw_cells.begin();
  auto cell_it = edited.cells.begin();
  // Rows come from two sorted sources, and r is the smaller of their next rows. Attributes for
  // rows 0 and 4 with cells in rows 0 and 2 give rows 0, 2 and 4, so a row that has only a height
  // or style is kept.
  while (attrs != read.row_attrs.end() || cell_it != edited.cells.end()) {
    const std::uint32_t r = cell_it == edited.cells.end() ? attrs->first
                            : attrs == read.row_attrs.end() ? cell_it->first.first
                                                            : std::min(attrs->first, cell_it->first.first);
    const bool has_attrs = attrs != read.row_attrs.end() && attrs->first == r;
    // Raw cells of rows that are not written (none has a row element) are passed.
    while (raw_it != read.raw_cells.end() && raw_it->first.first < r) ++raw_it;
    // Rows count from 0 here and from 1 in the file; the wider type keeps the addition from
    // overflowing.
    out += "<" + p + "row r=\"" + std::to_string(static_cast<std::uint64_t>(r) + 1) + "\"";
    if (has_attrs) out += " " + attrs->second;
    const bool columns = (raw_it != read.raw_cells.end() && raw_it->first.first == r) ||
                         (cell_it != edited.cells.end() && cell_it->first.first == r);
    if (!columns) {
      out += "/>";
    } else {
      out += ">";
      while (true) {
        const bool raw_here = raw_it != read.raw_cells.end() && raw_it->first.first == r;
        const bool cell_here = cell_it != edited.cells.end() && cell_it->first.first == r;
        if (!raw_here && !cell_here) break;
        // The next column is the smaller one of the raw and the edited cell; when both have it,
        // both iterators advance. They advance before anything is written, so the continue below
        // cannot repeat a cell.
        const std::uint32_t c = !cell_here  ? raw_it->first.second
                                : !raw_here ? cell_it->first.second
                                            : std::min(raw_it->first.second, cell_it->first.second);
        const RawCell* raw = raw_here && raw_it->first.second == c ? &raw_it->second : nullptr;
        const Cell* cell = cell_here && cell_it->first.second == c ? &cell_it->second : nullptr;
        if (raw) ++raw_it;
        if (cell) ++cell_it;
        // An unchanged cell keeps its exact text, including parts the model does not hold, unless
        // its shared formula group is being rewritten.
        if (raw && !is_changed({r, c}) && (!raw->shared_index || !touched.contains(*raw->shared_index))) {
          out += raw->xml;
          continue;
        }
        // The old style is the starting point, so an edited cell keeps its font, fill and border.
        const std::optional<std::uint32_t> base = raw ? raw->style : std::nullopt;
        if (cell) {
          out += xlsx_cell_element(p, r, c, number_format_style(book.styles, base, cell->format), *cell, book.date1904);
        } else if (base) {
          // A deleted cell that had a style stays as an empty styled cell, which keeps its borders
          // and fill. Without a style a stored cell is left out, while one not marked as stored
          // keeps its text.
          out += "<" + p + "c r=\"" + cell_name(r, c) + "\" s=\"" + std::to_string(*base) + "\"/>";
        } else if (raw && !raw->stored) {
          out += raw->xml;
        }
      }
      out += "</" + p + "row>";
    }
    if (has_attrs) ++attrs;
  }
  out += "</" + p + "sheetData>";
  // substr throws when the position lies beyond the end, hence the limit.
  out += text.substr(std::min(read.data_end, text.size()));
  return out;
}

// Builds a worksheet from nothing, with a bold first row if it looks like a header: at least two
// rows, and nothing but text in the first one. Name and Qty above data qualify, while Name and
// 2024 as a number do not.
std::string new_worksheet_xml(const Sheet& edited, XlsxWorkbook& book) {
  const auto [rows, columns] = sheet_size(edited);
  bool header = rows >= 2;
  if (header) {
    bool any = false;
    // Keys sort by row and then by column, so the first row is at the front of the map and the
    // loop can stop at the first key of another row.
    for (auto it = edited.cells.lower_bound({0, 0}); it != edited.cells.end() && it->first.first == 0; ++it) {
      any = true;
      if (!std::holds_alternative<cell_value::Text>(it->second.value)) header = false;
    }
    header = header && any;
  }
  const std::optional<std::uint32_t> bold = header ? header_style(book) : std::nullopt;
  std::vector<std::uint64_t> widths(columns, 0);
  for (const auto& [key, cell] : edited.cells) {
    // Widths are measured on the text as displayed, so a date counts with its formatted length,
    // and in characters rather than bytes.
    widths[key.second] = std::max<std::uint64_t>(widths[key.second], utf8::char_count(cell_value_to_text(cell.value, cell.format)));
  }
  std::string data;
  std::optional<std::uint32_t> current;
  for (const auto& [key, cell] : edited.cells) {
    // A new row number closes the open row element. current is empty at first, so the first cell
    // opens a row without closing one.
    if (current != key.first) {
      if (current) data += "</row>";
      data += "<row r=\"" + std::to_string(static_cast<std::uint64_t>(key.first) + 1) + "\">";
      current = key.first;
    }
    const std::optional<std::uint32_t> base = key.first == 0 ? bold : std::nullopt;
    data += xlsx_cell_element("", key.first, key.second, number_format_style(book.styles, base, cell.format), cell,
                              book.date1904);
  }
  if (current) data += "</row>";
  // Column widths are written only if some text reaches 9 characters; the list then covers all
  // columns. In the schema cols stands before sheetData.
  const bool wide = std::any_of(widths.begin(), widths.end(), [](std::uint64_t w) { return w >= 9; });
  const std::string cols = wide ? "<cols>" + column_widths_xml(widths, 0) + "</cols>" : std::string();
  return std::string(kXlsxDeclaration) + "<worksheet xmlns=\"" + std::string(kMainNs) + "\" xmlns:r=\"" + std::string(kRelNs) +
         "\"><dimension ref=\"" + sheet_used_range(edited) +
         "\"/><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>" + cols +
         "<sheetData>" + data +
         "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
         "footer=\"0.3\"/></worksheet>";
}

namespace {

void package_remove(Package& package, std::string_view name) {
  std::erase_if(package, [&](const PackagePart& p) { return p.name == name; });
}

// The attribute is matched by its ending, because a file may bind the relationships namespace to a
// prefix other than r. sheetId does not match, as it has no colon.
std::optional<std::string> relationship_id_of_tag(std::string_view tag) {
  XmlTokens tokens{tag, 0};
  const auto t = xml_next_token(tokens);
  if (!t) return std::nullopt;
  for (const auto& [name, value] : xml_attrs(t->attrs)) {
    if (name.size() >= 3 && name.ends_with(":id")) return std::string(value);
  }
  return std::nullopt;
}

FileError unreadable(std::string text) { return FileError::unreadable(std::move(text)); }

}  // namespace

// Works directly on book.parts and book.styles, so after an error the book may be half changed and
// should not be written again. Sheets are matched by source, their index in book.sheets; one
// without a source is new. before must have the same order as book.sheets, or be empty.
FileResult<std::string> xlsx_write(XlsxWorkbook& book, const std::vector<Sheet>& before, const std::vector<Sheet>& edited) {
  Package& parts = book.parts;
  auto workbook_text = package_part_text(parts, book.workbook_path);
  if (!workbook_text) return std::unexpected(unreadable(workbook_text.error()));
  std::string workbook = std::move(*workbook_text);
  const std::string rels_name = rels_part_name(book.workbook_path);
  // A workbook without a relationships part gets an empty list, so that entries can be added to it
  // below.
  std::string rels = package_part_text_opt(parts, rels_name)
                         .value_or(std::string(kXlsxDeclaration.substr(0, kXlsxDeclaration.size() - 1)) + "<Relationships xmlns=\"" +
                                   std::string(kPackageRelNs) + "\"></Relationships>");
  auto types_text = package_part_text(parts, "[Content_Types].xml");
  if (!types_text) return std::unexpected(unreadable(types_text.error()));
  std::string types = std::move(*types_text);

  std::map<std::size_t, const Sheet*> by_source;
  for (const auto& s : edited) {
    if (s.source) by_source[static_cast<std::size_t>(*s.source)] = &s;
  }
  bool changed = false;
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    const XlsxSheet& read = book.sheets[i];
    const auto found = by_source.find(i);
    // A sheet nobody refers to any more was deleted. Its part, its relationships and its content
    // type go together, so that no entry names a part that is gone.
    if (found == by_source.end()) {
      package_remove(parts, read.part_path);
      package_remove(parts, rels_part_name(read.part_path));
      types = content_types_remove_override(types, read.part_path);
      changed = true;
      continue;
    }
    // xlsx_edit moves the cells out of book.sheets into before, so the old state is taken from
    // there when present.
    const auto& earlier = i < before.size() ? before[i].cells : read.cells;
    // Equal cells leave the part untouched, byte for byte. A new name alone does not rewrite a
    // sheet, as names are kept in the workbook part.
    if (earlier == found->second->cells) continue;
    package_part_put(parts, read.part_path, QIV_TRY(rewrite_worksheet_from(read, earlier, *found->second, book)));
    changed = true;
  }

  // The sheet list is rebuilt from the original tags in their original order, which keeps
  // attributes such as a hidden state. New sheets are added at the end.
  std::string content;
  std::vector<std::size_t> deleted;
  for (std::size_t k = 0; k < book.entries.size(); ++k) {
    const SheetEntry& entry = book.entries[k];
    // An entry that does not belong to a read sheet is passed through as it is.
    if (!entry.sheet) {
      content += entry.tag;
      continue;
    }
    const auto found = by_source.find(*entry.sheet);
    if (found != by_source.end()) {
      if (found->second->name == entry.name) {
        content += entry.tag;
      } else {
        content += set_tag_attribute(entry.tag, "name", found->second->name);
        changed = true;
      }
      continue;
    }
    // Positions are counted over all entries, not only over those with a sheet, because
    // localSheetId in defined names counts the same way.
    deleted.push_back(k);
    if (const auto id = relationship_id_of_tag(entry.tag)) rels = rels_remove(rels, *id);
  }
  // New ids start above the largest one present, deleted sheets included: with 1 and 5 the next is
  // 6.
  std::uint32_t next_id = 1;
  for (const auto& entry : book.entries) {
    if (const auto id = sheet_id_of(entry.tag)) next_id = std::max(next_id, *id + 1);
  }
  const std::string wp = element_prefix(workbook, "workbook");
  const std::size_t slash = book.workbook_path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : book.workbook_path.substr(0, slash);
  for (const auto& s : edited) {
    if (s.source) continue;
    changed = true;
    std::string part;
    // Takes the first free part name. Deleted parts are gone already, so their names can be
    // reused, and each new part is stored before the next search, so two new sheets cannot get the
    // same name.
    for (std::size_t n = 1;; ++n) {
      part = (folder.empty() ? std::string() : folder + "/") + "worksheets/sheet" + std::to_string(n) + ".xml";
      if (!package_part_find(parts, part)) break;
    }
    const std::string id = rels_next_id(rels);
    // Relationship targets are relative to the workbook's folder: xl/worksheets/sheet2.xml becomes
    // worksheets/sheet2.xml.
    std::string target = part;
    if (!folder.empty()) {
      while (target.starts_with(folder + "/")) target = target.substr(folder.size() + 1);
    }
    rels = xml_insert_before_close(rels, "Relationships",
                                   "<Relationship Id=\"" + id + "\" Type=\"" + std::string(kRelNs) + "/worksheet\" Target=\"" +
                                       target + "\"/>")
               .value_or(rels);
    types = content_types_add_override(types, part, kWorksheetType);
    content += "<" + wp + "sheet name=\"" + xml_escape(s.name) + "\" sheetId=\"" + std::to_string(next_id++) +
               "\" r:id=\"" + id + "\"/>";
    package_part_put(parts, part, new_worksheet_xml(s, book));
  }
  // Nothing has been put into the package at this point, so it is written with its parts as they
  // were read.
  if (!changed) {
    auto bytes = package_write(parts);
    if (!bytes) return std::unexpected(unreadable(bytes.error()));
    return std::move(*bytes);
  }

  const auto sheets = xml_find_element(workbook, wp + "sheets", 0);
  if (!sheets) return std::unexpected(unreadable("the workbook has no sheet list"));
  {
    std::string_view element = std::string_view(workbook).substr(sheets->start, sheets->end - sheets->start);
    // The start tag is cut down to its name and attributes, so a self-closing sheets element, or
    // an empty one like the template's, can take the new content as well.
    std::string_view start = element.substr(0, element.find('>') == std::string_view::npos ? element.size() : element.find('>') + 1);
    while (start.ends_with("/>")) start.remove_suffix(2);
    while (start.ends_with(">")) start.remove_suffix(1);
    workbook = workbook.substr(0, sheets->start) + std::string(start) + ">" + content + "</" + wp + "sheets>" +
               workbook.substr(sheets->end);
  }

  std::vector<std::pair<std::string, std::string>> renames;
  for (const auto& s : edited) {
    if (s.source && *s.source < before.size() && before[*s.source].name != s.name) {
      renames.emplace_back(before[*s.source].name, s.name);
    }
  }
  // Defined names may belong to one sheet by position or mention sheets in their formulas, so both
  // deletions and renames affect them. The loop copies the text between them unchanged and
  // rebuilds each definedName.
  if (!deleted.empty() || !renames.empty()) {
    std::string out;
    std::size_t copied = 0;
    XmlTokens tokens{workbook, 0};
    while (auto t = xml_next_token(tokens)) {
      if (t->kind != XmlTokenKind::Start || xml_local_name(t->name) != "definedName") continue;
      const std::size_t end = t->self_closing ? t->end : xml_element_end(workbook, t->start);
      out += workbook.substr(copied, t->start - copied);
      copied = end;
      tokens.offset = end;
      const auto local_id = xml_attr(t->attrs, "localSheetId");
      const auto id = local_id ? parse_u32(*local_id) : std::nullopt;
      // A name local to a deleted sheet goes with it: nothing is written for it, and copied
      // already stands behind it.
      if (id && std::find(deleted.begin(), deleted.end(), *id) != deleted.end()) continue;
      const std::string_view element = std::string_view(workbook).substr(t->start, end - t->start);
      std::string tag(element.substr(0, t->end - t->start));
      if (id) {
        // Positions move down by the number of deleted entries before them: with entry 1 deleted,
        // localSheetId 3 becomes 2. New sheets come last and move none.
        const auto below = static_cast<std::uint32_t>(std::count_if(deleted.begin(), deleted.end(), [&](std::size_t d) { return d < *id; }));
        if (below > 0) tag = set_tag_attribute(tag, "localSheetId", std::to_string(*id - below));
      }
      const std::size_t last_close = element.rfind("</");
      // A self-closing element has no end tag; the body then comes out empty and the element is
      // copied as it stands.
      const std::size_t body_end = last_close == std::string_view::npos || last_close < t->end - t->start ? element.size() : last_close;
      const std::size_t body_start = std::min(t->end - t->start, body_end);
      // The formula is unescaped before the rename, because a sheet called A&B is stored as
      // A&amp;B and would not match its name otherwise.
      std::string body = xml_unescape(element.substr(body_start, body_end - body_start));
      for (const auto& [from, to] : renames) body = formula_rename_sheet(body, from, to);
      out += tag + xml_escape(body) + std::string(element.substr(body_end));
    }
    out += workbook.substr(copied);
    workbook = std::move(out);
  }

  // The tags of new sheets use r:id, which is malformed XML unless the r prefix is bound on the
  // root.
  if (workbook.find("xmlns:r=") == std::string::npos) {
    const std::string open = "<" + wp + "workbook";
    if (const std::size_t at = workbook.find(open); at != std::string::npos) {
      workbook.insert(at + open.size(), " xmlns:r=\"" + std::string(kRelNs) + "\"");
    }
  }
  // Asks the opening program to recalculate everything, so stored results that no longer fit the
  // edited cells are replaced.
  if (const auto calc = xml_first_start(workbook, "calcPr")) {
    workbook = splice(workbook, calc->start, calc->end,
                      set_tag_attribute(std::string_view(workbook).substr(calc->start, calc->end - calc->start), "fullCalcOnLoad", "1"));
  } else {
    // The schema wants calcPr behind these elements. They are tried from the last to the first, so
    // it lands behind the latest one present.
    for (std::string_view name : {"definedNames", "externalReferences", "functionGroups", "sheets"}) {
      if (const auto span = xml_find_element(workbook, wp + std::string(name), 0)) {
        workbook.insert(span->end, "<" + wp + "calcPr fullCalcOnLoad=\"1\"/>");
        break;
      }
    }
  }
  if (const auto view = xml_first_start(workbook, "workbookView")) {
    const auto tab = xml_attr(view->attrs, "activeTab");
    const auto n = tab ? parse_u32(*tab) : std::nullopt;
    // Tabs count from 0, so after deleting one of four sheets an activeTab of 3 points past the
    // end. firstSheet is a tab position too and is reset along with it.
    if (n && *n >= edited.size()) {
      std::string tag = set_tag_attribute(std::string_view(workbook).substr(view->start, view->end - view->start), "activeTab", "0");
      tag = set_tag_attribute(tag, "firstSheet", "0");
      workbook = splice(workbook, view->start, view->end, tag);
    }
  }
  // The calculation chain lists formula cells and may name some that are gone. It is optional and
  // gets rebuilt by spreadsheet programs, so the part is dropped with its content type and
  // relationship.
  for (const auto& rel : rels_parse(rels)) {
    if (!rel.rel_type.ends_with("/calcChain")) continue;
    const std::string part = part_resolve_target(book.workbook_path, rel.target);
    package_remove(parts, part);
    types = content_types_remove_override(types, part);
    rels = rels_remove(rels, rel.id);
    break;
  }
  // Both rewriting and creating worksheets can add styles, so this has to come after the two loops
  // above.
  if (book.styles.modified && book.styles.path) package_part_put(parts, *book.styles.path, book.styles.xml);
  package_part_put(parts, book.workbook_path, std::move(workbook));
  package_part_put(parts, rels_name, std::move(rels));
  package_part_put(parts, "[Content_Types].xml", std::move(types));
  auto bytes = package_write(parts);
  if (!bytes) return std::unexpected(unreadable(bytes.error()));
  return std::move(*bytes);
}

FileResult<std::string> xlsx_edit(std::string_view bytes, const std::vector<Edit>& edits) {
  auto package = package_open(bytes);
  if (!package) return std::unexpected(FileError::unreadable(package.error()));
  auto read = xlsx_read(std::move(*package), true);
  if (!read) return std::unexpected(FileError::unreadable(read.error()));
  XlsxWorkbook& book = *read;
  // The read cells move into the pre-edit sheets, which the writer compares
  // the edited ones with, so a workbook is copied once, not twice.
  std::vector<Sheet> before;
  // Each entry keeps the index of its book sheet, which is how xlsx_write pairs them. The cells in
  // book.sheets are moved from here and must not be read afterwards.
  for (auto& s : book.sheets) before.push_back(Sheet{s.source, s.name, std::move(s.cells), 0});
  Workbook model;
  model.sheets = before;
  model.chart_warnings = chart_sheet_notes(book.entries, {});
  QIV_TRY(sheet_apply_edits(model, edits));
  // A source that no longer occurs after the edits marks a deleted sheet.
  std::set<std::uint64_t> kept;
  for (const auto& s : model.sheets) {
    if (s.source) kept.insert(*s.source);
  }
  // XML 1.0 does not allow this character, so no sheet name in a file can equal the marker.
  const std::string marker(1, '\x01');
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    if (kept.contains(i)) continue;
    const std::string& gone = book.sheets[i].source_name;
    for (const auto& s : model.sheets) {
      for (const auto& [key, cell] : s.cells) {
        // Renaming the deleted sheet to the marker changes the text exactly when the formula
        // refers to that sheet, so no separate reference search is needed. Formulas inside deleted
        // sheets are not checked, as model.sheets no longer holds them.
        if (cell.formula && formula_rename_sheet(*cell.formula, gone, marker) != *cell.formula) {
          return std::unexpected(FileError::refused(s.name + "!" + cell_name(key.first, key.second) + " reads sheet " + gone +
                                                    "; change that formula before deleting the sheet"));
        }
      }
    }
  }
  return xlsx_write(book, before, model.sheets);
}

// The smallest package that new workbooks start from: an empty sheet list and a styles part, built
// once on first use. The second font is bold, so header_style finds it at index 1 and adds only an
// xf. Counts and indexes within the styles text depend on each other and must be changed together.
const std::vector<PackagePart>& xlsx_template_parts() {
  static const std::vector<PackagePart> parts = {
      {"[Content_Types].xml",
       std::string(kXlsxDeclaration) +
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
           "<Override PartName=\"/xl/workbook.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
           "<Override PartName=\"/xl/styles.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/></Types>"},
      {"_rels/.rels", std::string(kXlsxDeclaration) + "<Relationships xmlns=\"" + std::string(kPackageRelNs) +
                          "\"><Relationship Id=\"rId1\" Type=\"" + std::string(kRelNs) +
                          "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", std::string(kXlsxDeclaration) + "<workbook xmlns=\"" + std::string(kMainNs) + "\" xmlns:r=\"" +
                              std::string(kRelNs) +
                              "\"><bookViews><workbookView/></bookViews><sheets></sheets>"
                              "<calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/></workbook>"},
      {"xl/_rels/workbook.xml.rels", std::string(kXlsxDeclaration) + "<Relationships xmlns=\"" + std::string(kPackageRelNs) +
                                         "\"><Relationship Id=\"rId1\" Type=\"" + std::string(kRelNs) +
                                         "/styles\" Target=\"styles.xml\"/></Relationships>"},
      {"xl/styles.xml",
       std::string(kXlsxDeclaration) + "<styleSheet xmlns=\"" + std::string(kMainNs) +
           "\"><fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
           "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font></fonts>"
           "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill></fills>"
           "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
           "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
           "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
           "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/></cellXfs>"
           "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>"},
  };
  return parts;
}

// Writes through the same code as an edit: the template is read as a book without sheets, and
// before is empty. Content other than a Workbook is refused, and a workbook without sheets gets
// one empty sheet.
FileResult<std::string> xlsx_format_create(const FileContent& content) {
  const auto* given = std::get_if<Workbook>(&content);
  if (!given) return std::unexpected(FileError::refused("a spreadsheet takes `sheets` or `rows`"));
  Workbook workbook;
  workbook.sheets = given->sheets;
  if (workbook.sheets.empty()) workbook.sheets.push_back(Sheet{std::nullopt, "Sheet1", {}, 0});
  // A source left over from an earlier read would make xlsx_write take the sheet for an existing
  // one and skip its creation.
  for (auto& s : workbook.sheets) s.source.reset();
  // Formula results are worked out before writing, since the cell elements store them next to the
  // formulas.
  recalculate_workbook(workbook);
  Package package;
  for (const auto& part : xlsx_template_parts()) package_part_put(package, part.name, part.bytes);
  auto book = xlsx_read(std::move(package), true);
  if (!book) return std::unexpected(FileError::unreadable(book.error()));
  return xlsx_write(*book, {}, workbook.sheets);
}

}  // namespace qiv::files
