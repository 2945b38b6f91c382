/*
 * Turns the parts of an OOXML workbook into sheets of cells with values, formulas and number
 * formats. xlsx_read first finds the workbook part and its relationships, then gathers the date
 * system, the styles and the shared strings, because read_sheet_data needs all three to interpret
 * a cell. Each sheet is read in one pass over its XML tokens, after which shared formulas are
 * worked out. With keep_raw the original XML is kept beside the cells and each row is read;
 * without it reading stops at a cell limit. xlsx_format_read builds the display model on top and
 * adds charts and warnings.
 */
#include "qiv/files/office/xlsx_read.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/files/cell_text.hpp"
#include "qiv/files/office/formula_eval.hpp"
#include "qiv/files/office/formula_rewrite.hpp"
#include "qiv/files/office/formula_syntax.hpp"
#include "qiv/files/office/xlsx_chart.hpp"
#include "qiv/files/office/xml_text.hpp"

namespace qiv::files {

namespace {

// Days from the start of the 1900 count to 1904-01-01. A 1904 serial of 43834 becomes 43834 + 1462
// = 45296, which is 2024-01-05.
constexpr std::uint32_t kDays1904 = 1462;

bool ends_with(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

// The decoded character data inside the element that starts at `start`.
std::string element_text(std::string_view text, const XmlToken& start, std::size_t end) {
  if (start.self_closing) return {};
  std::string out;
  XmlTokens tokens{text.substr(0, end), start.end};
  while (auto t = xml_next_token(tokens)) {
    if (t->kind == XmlTokenKind::Text) out += xml_unescape(t->name);
  }
  return out;
}


bool is_date_format(const NumberFormat& f) {
  return f.kind == NumberFormatKind::Date || f.kind == NumberFormatKind::DateTime;
}

// Holds the cell that carries the text of a shared formula. Its position is kept because the
// children's references are shifted by their distance from it.
struct SharedMaster {
  std::uint32_t row = 0, column = 0;
  std::string formula;
};
// A cell that names a shared formula by index without giving its text. It has to wait until the
// whole sheet is read, as the master may come later.
struct SharedChild {
  std::uint32_t row = 0, column = 0;
  std::string index;
};

}  // namespace

// Accepts text that is one finite number from end to end, apart from blanks around it. "12abc" is
// refused since parsing stops early, and "1e999" since it is out of range.
std::optional<double> finite_number_parse(std::string_view text) {
  text = trim_unicode_whitespace(text);
  // std::from_chars takes a leading minus but no plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // std::from_chars also reads "inf" and "nan", which the last test keeps out.
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Searches backwards for the last row tag, so that a sheet which was cut short need not be read to
// its end. The result counts from 0: r="1200" gives 1199. There is none when that tag has no
// usable number.
std::optional<std::uint32_t> last_row_index(std::string_view text, std::string_view prefix) {
  const std::string pattern = "<" + std::string(prefix) + "row";
  std::size_t from = text.size();
  while (from > 0) {
    const std::size_t at = text.rfind(pattern, from - 1);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t after = at + pattern.size();
    // The character after the name tells a row from longer names such as rowBreaks, which stands
    // after the cell data.
    if (after < text.size() && (text[after] == ' ' || text[after] == '/' || text[after] == '>')) {
      const std::size_t close = text.find('>', after);
      if (close == std::string_view::npos) return std::nullopt;
      const auto r = xml_attr(text.substr(after, close - after), "r");
      const auto n = r ? parse_u32(*r) : std::nullopt;
      if (!n || *n == 0) return std::nullopt;
      return *n - 1;
    }
    if (at == 0) return std::nullopt;
    // The next search begins just before this match, so each turn moves towards the start and the
    // loop ends.
    from = at;
  }
  return std::nullopt;
}

// Fills in the cells and the place of the cell data; sheet.name must be set before, since the
// error message uses it. Odd cells and rows are read as far as they go, and the one failure is a
// sheet with no sheetData element.
std::expected<void, std::string> read_sheet_data(std::string_view text, const std::vector<std::string>& shared,
                                                 const std::vector<NumberFormat>& formats, bool date1904,
                                                 bool keep_raw, XlsxSheet& sheet) {
  sheet.prefix = element_prefix(text, "worksheet");
  XmlTokens tokens{text, 0};
  std::optional<XmlToken> data;
  while (auto t = xml_next_token(tokens)) {
    if (t->kind == XmlTokenKind::Start && xml_local_name(t->name) == "sheetData") {
      data = *t;
      break;
    }
  }
  if (!data) return std::unexpected("sheet " + sheet.name + " has no cell data");
  sheet.data_start = data->start;
  sheet.data_end = data->self_closing ? data->end : xml_element_end(text, data->start);
  if (data->self_closing) return {};

  std::map<std::string, SharedMaster> masters;
  std::vector<SharedChild> pending;
  std::uint32_t row = 0, column = 0;
  bool first_row = true;
  tokens = XmlTokens{text, data->end};
  while (auto t = xml_next_token(tokens)) {
    if (t->start >= sheet.data_end) break;
    if (t->kind != XmlTokenKind::Start) continue;
    const std::string_view local = xml_local_name(t->name);
    if (local == "row") {
      // r="0" is not a row number: such a row counts on like one without r.
      const auto r = xml_attr(t->attrs, "r");
      const auto n = r ? parse_u32(*r) : std::nullopt;
      if (n && *n > 0) {
        // With r="3" the index is 2, and a following row without r gets 3. A first row without r
        // stays at 0, hence the flag.
        row = *n - 1;
      } else if (!first_row) {
        ++row;
      }
      first_row = false;
      // The limit is checked where a row starts, so a row is taken whole or not at all and the
      // count may end above the limit. With keep_raw there is no limit.
      if (!keep_raw && sheet.cells.size() >= kXlsxDisplayCellLimit) {
        const auto last = last_row_index(text.substr(0, sheet.data_end), sheet.prefix);
        // The current row is among those not read: stopping at index 499 with a last index of 1199
        // gives 701. When the last number is unknown or smaller the count is 1, since 0 would mean
        // that the sheet is complete.
        sheet.rows_not_read = last && *last >= row ? *last - row + 1 : 1;
        break;
      }
      std::string attrs;
      for (const auto& [name, value] : xml_attrs(t->attrs)) {
        // These two state positions, which the map key already gives; the remaining attributes,
        // such as a height, are kept.
        if (name == "r" || name == "spans") continue;
        if (!attrs.empty()) attrs += ' ';
        attrs += std::string(name) + "=\"" + std::string(value) + "\"";
      }
      sheet.row_attrs[row] = std::move(attrs);
      column = 0;
      continue;
    }
    if (local != "c") continue;

    if (const auto r = xml_attr(t->attrs, "r")) {
      // Just the column is taken from the reference, while the row stays that of the enclosing row
      // element. A cell without a readable reference uses the column after the previous cell.
      if (const auto key = cell_ref_parse(*r)) column = key->second;
    }
    const std::size_t extent = t->self_closing ? t->end : xml_element_end(text, t->start);
    const auto s = xml_attr(t->attrs, "s");
    const std::optional<std::uint32_t> style = s ? parse_u32(*s) : std::nullopt;
    // A missing or unknown style index gives the default format and does not fail the sheet.
    const NumberFormat format = style && *style < formats.size() ? formats[*style] : NumberFormat{};
    const std::optional<std::string> type = xml_attr(t->attrs, "t");

    std::optional<std::string> inline_text, value_text, formula_text, formula_attrs;
    if (!t->self_closing) {
      XmlTokens inner{text.substr(0, extent), t->end};
      while (auto child = xml_next_token(inner)) {
        if (child->kind != XmlTokenKind::Start) continue;
        const std::string_view name = xml_local_name(child->name);
        const std::size_t child_end = child->self_closing ? child->end : xml_element_end(text, child->start);
        if (name == "is") {
          if (!child->self_closing) inline_text = xml_text_of(text.substr(child->start, child_end - child->start), "t");
        } else if (name == "f") {
          formula_attrs = std::string(child->attrs);
          // A shared child is often an empty f element. Its formula text is then empty but
          // present, so that its attributes are still looked at below.
          formula_text = element_text(text, *child, child_end);
        } else if (name == "v") {
          if (!child->self_closing) value_text = element_text(text, *child, child_end);
        } else {
          continue;
        }
        // Moves past the child so that its content is not taken for further children of the cell.
        // The bounds keep the offset from going back or beyond the cell.
        inner.offset = std::max(inner.offset, std::min(child_end, extent));
      }
    }

    Cell cell;
    cell.format = format;
    // A cell without t, or with a type not listed here, is read as a number. Text that does not
    // parse leaves the cell's value empty.
    const std::string_view kind = type ? std::string_view(*type) : std::string_view();
    bool from_date_text = false;
    if (kind == "b") {
      cell.value = cell_value::Bool{value_text && trim_unicode_whitespace(*value_text) == "1"};
    } else if (kind == "d") {
      if (value_text) {
        // Ten bytes hold the date, as in "2024-01-05T00:00:00", and a time after it is dropped.
        // The cut may fall inside a longer character, hence the UTF-8 check.
        std::string_view head = std::string_view(*value_text).substr(0, 10);
        if (utf8::is_valid(head)) {
          if (const auto serial = date_text_to_serial(head)) cell.value = cell_value::Number{*serial};
        }
        from_date_text = true;
      }
    } else if (kind == "e") {
      if (value_text) cell.value = cell_value::Error{*value_text};
    } else if (kind == "s") {
      if (value_text) {
        const auto index = parse_u32(std::string(trim_unicode_whitespace(*value_text)));
        // An index beyond the shared strings leaves the value empty.
        if (index && *index < shared.size()) cell.value = cell_value::Text{shared[*index]};
      }
    } else if (kind == "str") {
      if (value_text) cell.value = cell_value::Text{*value_text};
    } else if (kind == "inlineStr") {
      if (inline_text) cell.value = cell_value::Text{*inline_text};
    } else if (value_text) {
      if (const auto n = finite_number_parse(*value_text)) cell.value = cell_value::Number{*n};
    }
    // t="d" text is already an absolute date; only serial numbers of a
    // 1904 workbook move to the 1900 count the model keeps.
    if (date1904 && !from_date_text && is_date_format(format)) {
      if (auto* n = std::get_if<cell_value::Number>(&cell.value)) n->value += kDays1904;
    }

    std::optional<std::string> shared_index;
    if (formula_text) {
      const std::string_view attrs = *formula_attrs;
      const auto ftype = xml_attr(attrs, "t");
      if (ftype == "shared") shared_index = xml_attr(attrs, "si");
      if (ftype == "array") {
        // The cached value stays; the array formula is not modelled.
      } else if (!trim_unicode_whitespace(*formula_text).empty()) {
        cell.formula = *formula_text;
        // A cell with both text and an index is the master of its group and has the text as its
        // own formula too.
        if (shared_index) masters[*shared_index] = {row, column, *formula_text};
      } else if (shared_index) {
        pending.push_back({row, column, *shared_index});
      }
    }
    // A shared child counts as stored even without a value, because the loop over `pending` must
    // find its cell to give it the formula.
    const bool stored = !std::holds_alternative<cell_value::Empty>(cell.value) || cell.formula || shared_index;
    if (stored) {
      sheet.cells[{row, column}] = std::move(cell);
    } else {
      // When a position occurs twice the later cell wins, even if it is empty.
      sheet.cells.erase({row, column});
    }
    if (keep_raw) {
      // Cells without content are kept here too, with their style and marked as not stored, so
      // raw_cells can have positions that sheet.cells lacks.
      sheet.raw_cells[{row, column}] =
          RawCell{std::string(text.substr(t->start, extent - t->start)), shared_index, style, stored};
    }
    column = column + 1;
    tokens.offset = std::max(tokens.offset, extent);
  }

  // Runs after the pass, when each master that was read is known. A child without a master keeps
  // its value and gets no formula.
  for (const auto& child : pending) {
    const auto master = masters.find(child.index);
    auto cell = sheet.cells.find({child.row, child.column});
    if (cell == sheet.cells.end()) continue;
    if (master == masters.end()) continue;
    // A master that does not tokenize cannot be moved to its children: they
    // keep their cached values rather than the master's text unshifted.
    if (!formula_tokenize(master->second.formula)) {
      cell->second.formula.reset();
      sheet.unreadable_shared.insert({child.row, child.column});
      // The master is noted along with the child, as its text is what could not be read.
      sheet.unreadable_shared.insert({master->second.row, master->second.column});
      continue;
    }
    // A master in B2 with A2*2 gives A5*2 to a child in B5, three rows down. The differences are
    // signed because a child may stand above or to the left of its master, where unsigned
    // subtraction would wrap.
    cell->second.formula = formula_shift_references(
        master->second.formula, static_cast<std::int64_t>(child.row) - static_cast<std::int64_t>(master->second.row),
        static_cast<std::int64_t>(child.column) - static_cast<std::int64_t>(master->second.column));
  }
  return {};
}

// Appends one note for each entry without a sheet index, after the notes passed in.
std::vector<std::string> chart_sheet_notes(const std::vector<SheetEntry>& entries, std::vector<std::string> notes) {
  for (const auto& entry : entries) {
    if (!entry.sheet) notes.push_back(entry.name + " is a chart sheet and is not shown here.");
  }
  return notes;
}

// Fails when the workbook part or a worksheet part cannot be read; absent styles, shared strings
// or relationships are tolerated. The package is moved into the result first, and `parts` refers
// to it there.
std::expected<XlsxWorkbook, std::string> xlsx_read(Package package, bool keep_raw) {
  XlsxWorkbook book;
  book.parts = std::move(package);
  const Package& parts = book.parts;

  book.workbook_path = "xl/workbook.xml";
  for (const auto& rel : rels_parse(package_part_text_opt(parts, "_rels/.rels").value_or(""))) {
    // Comparing the end of the type matches both the transitional and the strict namespace, which
    // differ in the part before it.
    if (ends_with(rel.rel_type, "/officeDocument")) {
      book.workbook_path = part_resolve_target("", rel.target);
      break;
    }
  }
  const std::string workbook = QIV_TRY(package_part_text(parts, book.workbook_path));
  const auto rels = rels_parse(package_part_text_opt(parts, rels_part_name(book.workbook_path)).value_or(""));
  auto first_rel = [&](std::string_view tail) -> const Relationship* {
    for (const auto& rel : rels) {
      if (ends_with(rel.rel_type, tail)) return &rel;
    }
    return nullptr;
  };

  {
    XmlTokens tokens{workbook, 0};
    while (auto t = xml_next_token(tokens)) {
      if (t->kind != XmlTokenKind::Start || xml_local_name(t->name) != "workbookPr") continue;
      const auto flag = xml_attr(t->attrs, "date1904");
      if (flag == "1" || flag == "true") {
        book.date1904 = true;
        break;
      }
    }
  }

  if (const Relationship* rel = first_rel("/styles")) {
    std::string path = part_resolve_target(book.workbook_path, rel->target);
    std::string xml = package_part_text_opt(parts, path).value_or("");
    book.styles = styles_read(std::move(xml), std::move(path));
  }

  std::vector<std::string> shared;
  if (const Relationship* rel = first_rel("/sharedStrings")) {
    if (const auto text = package_part_text_opt(parts, part_resolve_target(book.workbook_path, rel->target))) {
      const std::string_view doc = *text;
      XmlTokens tokens{doc, 0};
      while (auto t = xml_next_token(tokens)) {
        // Cells refer to shared strings by position, so each si element adds one string, even an
        // empty one. Leaving one out would shift all that follow.
        if (t->kind != XmlTokenKind::Start || xml_local_name(t->name) != "si") continue;
        std::string value;
        if (!t->self_closing) {
          const std::size_t end = xml_element_end(doc, t->start);
          XmlTokens inner{doc.substr(0, end), t->end};
          // Rich text is split over several t elements, which are joined: "Hel" and "lo" give
          // "Hello". The t inside an rPh is a reading aid for East Asian text and is left out.
          int in_t = 0, in_phonetic = 0;
          while (auto u = xml_next_token(inner)) {
            const std::string_view local = xml_local_name(u->name);
            // A self-closing element brings no end token, so counting it would leave the counter
            // too high.
            if (u->kind == XmlTokenKind::Start && !u->self_closing) {
              if (local == "t") ++in_t;
              if (local == "rPh") ++in_phonetic;
            } else if (u->kind == XmlTokenKind::End) {
              if (local == "t" && in_t > 0) --in_t;
              if (local == "rPh" && in_phonetic > 0) --in_phonetic;
            } else if (u->kind == XmlTokenKind::Text && in_t > 0 && in_phonetic == 0) {
              // A CDATA section's token starts at its "<": its text is
              // literal, "&amp;" in it is five characters.
              const bool cdata = doc[u->start] == '<';
              value += cdata ? std::string(u->name) : xml_unescape(u->name);
            }
          }
          tokens.offset = end;
        }
        shared.push_back(std::move(value));
      }
    }
  }

  XmlTokens tokens{workbook, 0};
  while (auto t = xml_next_token(tokens)) {
    if (t->kind != XmlTokenKind::Start || xml_local_name(t->name) != "sheet") continue;
    SheetEntry entry;
    entry.name = xml_attr(t->attrs, "name").value_or("");
    entry.tag = std::string(std::string_view(workbook).substr(t->start, t->end - t->start));
    std::string rel_id;
    for (const auto& [name, value] : xml_attrs(t->attrs)) {
      // The prefix is chosen by the file, so any name ending in ":id" counts. The attribute
      // sheetId has no colon and does not match.
      if (name.size() >= 3 && name.ends_with(":id")) {
        rel_id = std::string(value);
        break;
      }
    }
    const Relationship* rel = nullptr;
    for (const auto& r : rels) {
      if (r.id == rel_id) {
        rel = &r;
        break;
      }
    }
    std::string part;
    if (rel && ends_with(rel->rel_type, "/worksheet")) part = part_resolve_target(book.workbook_path, rel->target);
    if (part.empty() || !package_part_find(parts, part)) {
      // The entry is kept without a sheet index, so the order of tabs in the workbook is not lost
      // and chart_sheet_notes can name it.
      book.entries.push_back(std::move(entry));
      continue;
    }
    std::string text = QIV_TRY(package_part_text(parts, part));
    XlsxSheet sheet;
    // Counts the worksheets read so far, not the tabs: with a chart sheet between two worksheets
    // these get 0 and 1, while there are three entries.
    sheet.source = book.sheets.size();
    sheet.name = entry.name;
    sheet.source_name = entry.name;
    sheet.part_path = part;
    QIV_TRY(read_sheet_data(text, shared, book.styles.formats, book.date1904, keep_raw, sheet));
    // Moved after reading, because read_sheet_data looks into this text. The offsets it set for
    // the cell data refer to raw_xml.
    if (keep_raw) sheet.raw_xml = std::move(text);
    entry.sheet = book.sheets.size();
    book.sheets.push_back(std::move(sheet));
    book.entries.push_back(std::move(entry));
  }
  if (book.sheets.empty() && !book.entries.empty()) {
    return std::unexpected(std::string("the workbook has no worksheet QIV can read"));
  }

  // One sheet cut short stops the calculation for all of them, since a formula on any sheet may
  // refer to rows that were not read. The values cached in the file then stay.
  const bool cut = std::any_of(book.sheets.begin(), book.sheets.end(), [](const XlsxSheet& s) { return s.rows_not_read > 0; });
  if (!cut) {
    Workbook model;
    // The cells are moved into a temporary model and back, not copied. Both lists have the same
    // order, so the index joins them again.
    for (auto& s : book.sheets) model.sheets.push_back(Sheet{s.source, s.name, std::move(s.cells), 0});
    recalculate_workbook(model);
    for (std::size_t i = 0; i < book.sheets.size(); ++i) book.sheets[i].cells = std::move(model.sheets[i].cells);
  }
  return book;
}

// Reads for display, without raw XML and with the cell limit. The book must stay until the charts
// are read, as its parts hold the drawings and charts.
FileResult<FileContent> xlsx_format_read(std::string_view bytes) {
  auto package = package_open(bytes);
  if (!package) return std::unexpected(FileError::unreadable(package.error()));
  auto book = xlsx_read(std::move(*package), false);
  if (!book) return std::unexpected(FileError::unreadable(book.error()));
  Workbook workbook;
  for (const auto& s : book->sheets) workbook.sheets.push_back(Sheet{s.source, s.name, s.cells, s.rows_not_read});
  // Needs the finished sheets, in the order of book->sheets, since series take their values from
  // those cells.
  ChartsRead charts = xlsx_chart_read(*book, workbook.sheets);
  workbook.charts = std::move(charts.charts);
  workbook.chart_warnings = chart_sheet_notes(book->entries, std::move(charts.warnings));
  return workbook;
}

}  // namespace qiv::files
