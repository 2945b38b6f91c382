#include "qiv/files/view.hpp"

#include <algorithm>
#include <cmath>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/text_replace.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/files/cell_text.hpp"
#include "qiv/files/markdown.hpp"
#include "qiv/files/text_util.hpp"

namespace qiv::files {

namespace {

Json number(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }
Json optional_number(const std::optional<double>& x) { return x ? number(*x) : Json(nullptr); }

// The edit text: what a person would type to make the cell again.
std::string edit_text(const Cell& cell, const std::string& display) {
  if (cell.formula) return "=" + *cell.formula;
  const auto* n = std::get_if<cell_value::Number>(&cell.value);
  if (!n) return display;
  switch (cell.format.kind) {
    case NumberFormatKind::Date:
    case NumberFormatKind::DateTime:
      return display;
    case NumberFormatKind::Percent:
      return number_to_text(n->value * 100) + "%";
    default:
      return number_to_text(n->value);
  }
}

Json cell_json(const Cell& cell) {
  Json c = Json::object();
  const std::string display = cell_value_to_text(cell.value, cell.format);
  c["t"] = display;
  if (std::string e = edit_text(cell, display); e != display) c["e"] = e;
  if (std::holds_alternative<cell_value::Number>(cell.value)) c["n"] = 1;
  if (std::holds_alternative<cell_value::Bool>(cell.value)) c["b"] = 1;
  if (std::holds_alternative<cell_value::Error>(cell.value)) c["x"] = 1;
  if (cell.formula) c["f"] = 1;
  return c;
}

Json sheet_json(const Sheet& sheet) {
  const auto [row_count, column_count] = sheet_size(sheet);
  const std::uint32_t rows_shown = std::min<std::uint32_t>(row_count, 5'000);
  const std::uint32_t cols_shown = std::min<std::uint32_t>(column_count, 200);
  Json rows = Json::array();
  for (std::uint32_t r = 0; r < rows_shown; ++r) {
    Json row = Json::array();
    for (auto it = sheet.cells.lower_bound({r, 0}); it != sheet.cells.end() && it->first.first == r; ++it) {
      if (it->first.second >= cols_shown) break;
      while (row.size() < it->first.second) row.push_back(nullptr);
      row.push_back(cell_json(it->second));
    }
    rows.push_back(std::move(row));
  }
  Json s = Json::object();
  s["name"] = sheet.name;
  s["rows"] = std::move(rows);
  s["cols"] = cols_shown;
  s["more_rows"] = static_cast<std::uint32_t>(row_count - rows_shown + sheet.rows_not_read);
  s["more_cols"] = column_count - cols_shown;
  return s;
}

Json block_json(const Block& b) {
  static constexpr const char* names[] = {"heading", "paragraph", "bullet", "numbered", "table", "other"};
  Json j = Json::object();
  j["kind"] = names[b.kind.index()];
  std::uint8_t level = 0;
  if (const auto* h = std::get_if<block_kind::Heading>(&b.kind)) level = h->level;
  if (const auto* u = std::get_if<block_kind::Bullet>(&b.kind)) level = u->level;
  if (const auto* n = std::get_if<block_kind::Numbered>(&b.kind)) level = n->level;
  j["level"] = level;
  j["text"] = b.text;
  j["layout"] = Json::object({{"line_spacing", number(b.line_spacing)},
                              {"paragraph_before", number(b.paragraph_before)},
                              {"paragraph_after", number(b.paragraph_after)},
                              {"character_spacing", number(b.character_spacing)},
                              {"line_override", b.line_override},
                              {"before_override", b.before_override},
                              {"after_override", b.after_override},
                              {"character_override", b.character_override}});
  if (const auto* o = std::get_if<block_kind::Other>(&b.kind)) j["label"] = o->label;
  if (!b.rows.empty()) j["rows"] = b.rows;
  return j;
}

Json content_json(const OpenedFile& file, FileKind view_kind) {
  Json c = Json::object();
  if (view_kind == FileKind::Pdf) {
    c["media_type"] = "application/pdf";
    return c;
  }
  if (const auto* t = std::get_if<TextContent>(&file.content)) {
    c["text"] = t->text;
  } else if (const auto* w = std::get_if<Workbook>(&file.content)) {
    Json sheets = Json::array();
    for (const auto& s : w->sheets) sheets.push_back(sheet_json(s));
    Json charts = Json::array();
    for (const auto& chart : w->charts) {
      Json series = Json::array();
      for (const auto& s : chart.series) {
        Json values = Json::array(), xs = Json::array();
        for (double v : s.values) values.push_back(number(v));
        for (double v : s.x_values) xs.push_back(number(v));
        series.push_back(Json::object(
            {{"name", s.name}, {"categories", s.categories}, {"values", values}, {"x_values", xs}}));
      }
      charts.push_back(Json::object({{"sheet", chart.sheet},
                                     {"title", chart.title},
                                     {"type", chart.type},
                                     {"sampled", chart.sampled},
                                     {"series", series}}));
    }
    c["sheets"] = std::move(sheets);
    c["charts"] = std::move(charts);
    c["chart_warnings"] = w->chart_warnings;
  } else if (const auto* d = std::get_if<Document>(&file.content)) {
    Json sections = Json::array();
    for (const auto& s : d->section_margins) {
      sections.push_back(Json::object(
          {{"top", number(s.top)}, {"right", number(s.right)}, {"bottom", number(s.bottom)}, {"left", number(s.left)}}));
    }
    c["layout"] = Json::object({{"line_spacing", number(d->line_spacing)},
                                {"paragraph_before", number(d->paragraph_before)},
                                {"paragraph_after", number(d->paragraph_after)},
                                {"character_spacing", number(d->character_spacing)},
                                {"margin_top", optional_number(d->margin_top)},
                                {"margin_right", optional_number(d->margin_right)},
                                {"margin_bottom", optional_number(d->margin_bottom)},
                                {"margin_left", optional_number(d->margin_left)},
                                {"section_margins", sections}});
    Json blocks = Json::array();
    for (const auto& b : d->blocks) blocks.push_back(block_json(b));
    c["blocks"] = std::move(blocks);
  } else {
    const auto& image = std::get<ImageContent>(file.content);
    c["media_type"] = image.media_type;
    c["width"] = image.width ? Json(*image.width) : Json(nullptr);
    c["height"] = image.height ? Json(*image.height) : Json(nullptr);
  }
  return c;
}

std::string path_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// ---- text view ----

TextView text_lines(const OpenedFile& file, const std::string& text, std::uint64_t first) {
  const std::vector<std::string_view> lines = split_lines(text);
  const std::uint64_t total = lines.size();
  std::string body;
  std::uint64_t last = first - 1;
  for (std::uint64_t i = first - 1; i < total; ++i) {
    if (body.size() + lines[i].size() >= kTextViewBudget) break;
    body += lines[i];
    body += '\n';
    last = i + 1;
  }
  TextView out;
  out.text = file.path + " (lines " + std::to_string(first) + "-" + std::to_string(last) + " of " +
             std::to_string(total) + ")\n" + body;
  if (last < total) {
    out.text += "[more: read again with from " + std::to_string(last + 1) + "]";
    out.next = "from " + std::to_string(last + 1);
  }
  return out;
}

bool blank_paragraph(const Block& b) {
  return std::holds_alternative<block_kind::Paragraph>(b.kind) && trim_unicode_whitespace(b.text).empty();
}

TextView document_view(const OpenedFile& file, const Document& doc, FileKind view_kind, std::uint64_t first) {
  std::size_t count = 0;
  for (const auto& b : doc.blocks) count += !blank_paragraph(b);
  TextView out;
  const bool pdf = view_kind == FileKind::Pdf;
  out.text = file.path + ": " + std::string(kind_name(pdf ? FileKind::Pdf : FileKind::Document)) + ", " +
             std::to_string(count) + " block" + (count == 1 ? "" : "s") + "\n(" +
             (view_kind == FileKind::Document ? "the numbers are what files.edit takes" : "its text, read only") +
             ")\n\n";
  if (doc.blocks.empty()) {
    out.text += "(empty)\n";
    return out;
  }
  for (std::uint64_t n = first; n <= doc.blocks.size(); ++n) {
    const Block& b = doc.blocks[n - 1];
    if (blank_paragraph(b)) continue;
    const std::string line = "[" + std::to_string(n) + "] " + replace_all(block_markdown(b), "\n", "\n    ") + "\n";
    if (out.text.size() + line.size() > kTextViewBudget) {
      out.text += "[blocks " + std::to_string(n) + "-" + std::to_string(doc.blocks.size()) +
                  " not shown: read with from " + std::to_string(n) + "]\n";
      out.next = "from " + std::to_string(n);
      break;
    }
    out.text += line;
  }
  return out;
}

std::string grid_cell_text(const Cell& cell) {
  std::string t = cell_value_to_text(cell.value, cell.format);
  std::replace(t.begin(), t.end(), '\n', ' ');
  std::replace(t.begin(), t.end(), '|', ' ');
  t = clip_chars(t, 80);
  if (cell.formula) t += " [=" + *cell.formula + "]";
  return t;
}

struct Grid {
  std::string text;
  std::optional<std::string> next;
};

std::expected<Grid, std::string> sheet_grid(const Sheet& sheet, const std::optional<std::string>& range,
                                            std::size_t limit) {
  const auto [row_count, column_count] = sheet_size(sheet);
  std::optional<CellRange> window;
  if (range) {
    window = cell_range_parse(*range);
    if (!window) return std::unexpected("`" + *range + "` is not a range like A1:D40");
  } else if (row_count > 0) {
    window = CellRange{0, 0, row_count - 1, column_count - 1};
  }
  Grid g;
  g.text = sheet.name + "!" +
           (sheet.cells.empty() || !window
                ? std::string("(empty)")
                : cell_name(window->first_row, window->first_column) + ":" + cell_name(window->last_row, window->last_column)) +
           "\n";
  bool cut = false;
  if (!sheet.cells.empty()) {
    const std::uint32_t last_col = std::max(window->first_column, std::min(window->last_column, column_count - 1));
    const std::uint32_t last_row = std::min(window->last_row, row_count - 1);
    g.text += "  |";
    for (std::uint32_t c = window->first_column; c <= last_col; ++c) {
      g.text += (c == window->first_column ? " " : " | ") + column_letters(c);
    }
    g.text += "\n";
    for (std::uint32_t r = window->first_row; r <= last_row && r >= window->first_row; ++r) {
      auto it = sheet.cells.lower_bound({r, window->first_column});
      if (it == sheet.cells.end() || it->first.first != r || it->first.second > last_col) continue;
      std::string joined;
      for (std::uint32_t c = window->first_column; c <= last_col; ++c) {
        if (c != window->first_column) joined += " | ";
        auto cell = sheet.cells.find({r, c});
        if (cell != sheet.cells.end()) joined += grid_cell_text(cell->second);
      }
      while (!joined.empty() && (joined.back() == ' ' || joined.back() == '|')) joined.pop_back();
      const std::string line = std::to_string(static_cast<std::uint64_t>(r) + 1) + " | " + joined + "\n";
      if (limit < g.text.size() + line.size()) {
        const std::string rest = cell_name(r, window->first_column) + ":" + cell_name(last_row, last_col);
        g.text += "[rows " + std::to_string(static_cast<std::uint64_t>(r) + 1) + "-" +
                  std::to_string(static_cast<std::uint64_t>(last_row) + 1) + " not shown: read with sheet \"" +
                  sheet.name + "\" and range \"" + rest + "\"]\n";
        g.next = rest;
        cut = true;
        break;
      }
      g.text += line;
      if (r == UINT32_MAX) break;
    }
  }
  const bool reaches_end = !window || static_cast<std::uint64_t>(window->last_row) + 1 >= row_count;
  if (!cut && sheet.rows_not_read > 0 && reaches_end) {
    g.text += "[rows " + std::to_string(static_cast<std::uint64_t>(row_count) + 1) + "-" +
              std::to_string(static_cast<std::uint64_t>(row_count) + sheet.rows_not_read) +
              " not read: the sheet is large, so QIV reads its start; a program reads all of it]\n";
  }
  return g;
}

std::expected<TextView, std::string> workbook_view(const OpenedFile& file, const Workbook& book,
                                                   const TextViewOptions& options) {
  std::string labels;
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    if (i) labels += ", ";
    labels += sheet_label(book.sheets[i]);
  }
  TextView out;
  out.text = file.path + ": spreadsheet, " + std::to_string(book.sheets.size()) + " sheet" +
             (book.sheets.size() == 1 ? "" : "s") + ": " + labels + "\n";
  std::vector<const Sheet*> chosen;
  std::optional<std::string> range = options.range;
  std::optional<std::size_t> share;
  if (options.sheet) {
    const std::string_view wanted = trim_unicode_whitespace(*options.sheet);
    for (const auto& s : book.sheets) {
      if (ascii_iequals(s.name, wanted)) {
        chosen.push_back(&s);
        break;
      }
    }
    if (chosen.empty()) {
      std::string names;
      for (std::size_t i = 0; i < book.sheets.size(); ++i) names += (i ? ", " : "") + book.sheets[i].name;
      return std::unexpected("no sheet named " + *options.sheet + "; the sheets are " + names);
    }
  } else if (range) {
    if (!book.sheets.empty()) chosen.push_back(&book.sheets.front());
  } else {
    for (const auto& s : book.sheets) chosen.push_back(&s);
    if (chosen.size() > 1) {
      const std::size_t remaining = out.text.size() < kTextViewBudget ? kTextViewBudget - out.text.size() : 0;
      share = std::max<std::size_t>(remaining / chosen.size(), 900);
    }
  }
  const bool several = share.has_value();
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const std::size_t remaining = out.text.size() < kTextViewBudget ? kTextViewBudget - out.text.size() : 0;
    if (several && remaining < 450) {
      out.text += "\n[" + std::to_string(chosen.size() - i) + " more sheets not shown: read with their name as sheet]\n";
      break;
    }
    const std::size_t limit = share ? std::min(*share, remaining) : remaining;
    auto grid = sheet_grid(*chosen[i], range, limit);
    if (!grid) return std::unexpected(grid.error());
    out.text += "\n" + grid->text;
    if (!out.next && grid->next) out.next = grid->next;
  }
  return out;
}

}  // namespace

FileKind file_view_kind(const OpenedFile& file) {
  static constexpr std::string_view names[] = {"csv", "pdf", "image", "xlsx", "docx", "geojson", "markdown"};
  for (auto name : names) {
    if (file.format != name) continue;
    for (const Format* f : formats()) {
      if (f->name() == name) return f->kind();
    }
  }
  if (std::holds_alternative<Workbook>(file.content)) return FileKind::Sheet;
  if (std::holds_alternative<Document>(file.content)) return FileKind::Document;
  if (std::holds_alternative<ImageContent>(file.content)) return FileKind::Image;
  return FileKind::Text;
}

Json file_view_build(const OpenedFile& file) {
  const FileKind kind = file_view_kind(file);
  Json content = content_json(file, kind);
  Json view = Json::object({{"path", file.path},
                            {"name", path_name(file.path)},
                            {"kind", kind_word(kind)},
                            {"format", file.format},
                            {"version", file.version},
                            {"size", file.size}});
  for (auto& [key, value] : content.items()) view[key] = std::move(value);
  return view;
}

std::string sheet_label(const Sheet& sheet) {
  if (sheet.rows_not_read == 0) return sheet.name + " (" + sheet_used_range(sheet) + ")";
  return sheet.name + " (" + sheet_used_range(sheet) + ", and " + std::to_string(sheet.rows_not_read) +
         " more rows not read)";
}

std::expected<TextView, std::string> file_text_view(const OpenedFile& file, const TextViewOptions& options) {
  const std::uint64_t first = options.from.value_or(0) == 0 ? 1 : *options.from;
  if (const auto* t = std::get_if<TextContent>(&file.content)) return text_lines(file, t->text, first);
  if (const auto* image = std::get_if<ImageContent>(&file.content)) {
    std::string size;
    if (image->width && image->height) size = ", " + std::to_string(*image->width) + "x" + std::to_string(*image->height);
    return TextView{file.path + ": " + std::string(kind_name(file_view_kind(file))) + " (" + image->media_type + size +
                        "). The person sees it in the window.\n",
                    std::nullopt};
  }
  if (const auto* d = std::get_if<Document>(&file.content)) return document_view(file, *d, file_view_kind(file), first);
  return workbook_view(file, std::get<Workbook>(file.content), options);
}

}  // namespace qiv::files
