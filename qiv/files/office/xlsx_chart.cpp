/*
 * Turns the charts of a workbook into series of names, categories and numbers. xlsx_chart_read
 * follows each worksheet's drawing elements to drawing parts and from there to chart parts,
 * looking up ids in the relationships of the part that holds them, and hands the chart text to
 * chart_parse. A series takes its data from the sheet cells it refers to, and from the points
 * cached in the chart when those cells cannot be had. Long series are thinned at the end. Elements
 * are matched by local name, so namespace prefixes do not matter.
 */
#include "qiv/files/office/xlsx_chart.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/text_replace.hpp"
#include "qiv/files/cell_text.hpp"

namespace qiv::files {

namespace {


// Matching the local name finds r:id under whatever prefix the file binds. The first match wins.
std::optional<std::string> attribute_by_local(std::string_view attrs, std::string_view local) {
  for (const auto& [name, value] : xml_attrs(attrs)) {
    if (xml_local_name(name) == local) return std::string(value);
  }
  return std::nullopt;
}

// The part a drawing or chart element points at, or none.
std::optional<std::string> related_part(const Package& package, std::string_view holder, const XmlToken& element) {
  const auto id = attribute_by_local(element.attrs, "id");
  if (!id) return std::nullopt;
  // For xl/worksheets/sheet1.xml this reads xl/worksheets/_rels/sheet1.xml.rels. A missing
  // relationships part counts as empty text and so ends in none.
  const auto rels = rels_parse(package_part_text_opt(package, rels_part_name(holder)).value_or(""));
  for (const auto& rel : rels) {
    if (rel.id != *id) continue;
    const std::string part = part_resolve_target(holder, rel.target);
    // The first relationship with the id decides. If its part is missing or is not UTF-8 the
    // answer is none, so a caller that gets a path can read its text.
    if (package_part_text_opt(package, part)) return part;
    return std::nullopt;
  }
  return std::nullopt;
}

// Gives the formula text of the first f element inside the data. Blank text counts as none, which
// sends the callers to the cached points.
std::optional<std::string> reference_text(std::string_view data) {
  const auto f = xml_first_element(data, "f");
  if (!f) return std::nullopt;
  std::string out;
  XmlTokens tokens{*f, 0};
  while (auto t = xml_next_token(tokens)) {
    if (t->kind == XmlTokenKind::Text) out += xml_unescape(t->name);
  }
  const std::string trimmed(trim_unicode_whitespace(out));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::vector<std::string> cached_points(std::string_view data) {
  struct Point {
    std::uint64_t index;
    std::string text;
  };
  std::vector<Point> points;
  XmlTokens tokens{data, 0};
  while (auto t = xml_next_token(tokens)) {
    if (t->kind != XmlTokenKind::Start || xml_local_name(t->name) != "pt") continue;
    const std::size_t end = t->self_closing ? t->end : xml_element_end(data, t->start);
    const auto idx = attribute_by_local(t->attrs, "idx");
    const auto n = idx ? parse_u32(*idx) : std::nullopt;
    const auto v = xml_first_element(data.substr(t->start, end - t->start), "v");
    // A point without a readable idx takes the number of points read so far, which is its place in
    // the document.
    points.push_back({n ? *n : points.size(), v ? chart_text(*v) : std::string()});
    // Continues behind the whole element, so its children are not visited again.
    tokens.offset = end;
  }
  // The file may list points in any order. The stable sort keeps document order among equal
  // indexes, and gaps are not filled: indexes 0 and 5 give two entries.
  std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.index < b.index; });
  std::vector<std::string> out;
  for (auto& p : points) out.push_back(std::move(p.text));
  return out;
}

// Reads the numbers of one child element of a series, such as val or xVal. Without that child the
// result is empty.
std::vector<double> series_numbers(std::string_view series, std::string_view child, const std::vector<Sheet>& sheets) {
  const auto element = xml_first_element(series, child);
  if (!element) return {};
  std::vector<double> out;
  if (const auto ref = reference_text(*element)) {
    if (const auto cells = sheet_range_cells(*ref, sheets)) {
      for (const Cell* cell : *cells) {
        if (const auto* n = std::get_if<cell_value::Number>(&cell->value)) {
          out.push_back(n->value);
        } else if (const auto parsed = finite_number_parse(cell_value_to_text(cell->value, cell->format))) {
          out.push_back(*parsed);
        }
      }
      // Cells that yield no number at all are treated like unavailable ones, and the cached points
      // below get their turn.
      if (!out.empty()) return out;
    }
  }
  for (const auto& text : cached_points(*element)) {
    if (const auto n = finite_number_parse(text)) out.push_back(*n);
  }
  return out;
}

// Copies the items at the kept indexes, in that order. Indexes past the end are skipped, because
// the categories or x values may be fewer than the values the indexes were chosen from.
template <typename T>
std::vector<T> pick(const std::vector<T>& items, const std::vector<std::size_t>& kept) {
  std::vector<T> out;
  for (const std::size_t i : kept) {
    if (i < items.size()) out.push_back(items[i]);
  }
  return out;
}

// Brings a long series down to kChartPointLimit points while keeping its peaks and dips: the
// values are cut into half as many buckets as the limit, and each bucket gives at most its lowest
// and its highest. Returns whether anything was thinned.
bool thin(ChartSeries& s) {
  const std::size_t n = s.values.size();
  if (n <= kChartPointLimit) return false;
  std::vector<std::size_t> kept;
  kept.reserve(kChartPointLimit);
  constexpr std::size_t buckets = kChartPointLimit / 2;
  for (std::size_t b = 0; b < buckets; ++b) {
    // Integer division spreads the remainder over the buckets without gaps or overlaps. With 25
    // values and 10 buckets, bucket 1 would run from 25 / 10 = 2 up to but not including 50 / 10 =
    // 5.
    const std::size_t start = b * n / buckets;
    const std::size_t end = std::min(n, std::max((b + 1) * n / buckets, start + 1));
    if (start + 1 >= end) {
      kept.push_back(start);
      continue;
    }
    std::size_t lo = start, hi = start;
    for (std::size_t i = start + 1; i < end; ++i) {
      if (s.values[i] < s.values[lo]) lo = i;
      if (s.values[i] > s.values[hi]) hi = i;
    }
    // The earlier of the two goes first so the points stay in series order. In a bucket of equal
    // values both indexes are the same and one point is kept.
    kept.push_back(std::min(lo, hi));
    if (lo != hi) kept.push_back(std::max(lo, hi));
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  // One list of indexes cuts all three vectors, so a kept value stays with its own category and x
  // value.
  s.values = pick(s.values, kept);
  if (!s.categories.empty()) s.categories = pick(s.categories, kept);
  if (!s.x_values.empty()) s.x_values = pick(s.x_values, kept);
  return true;
}

}  // namespace

// The result is a view into the given text, tags included, and is valid only as long as that text
// is.
std::optional<std::string_view> xml_first_element(std::string_view xml, std::string_view local) {
  XmlTokens tokens{xml, 0};
  while (auto t = xml_next_token(tokens)) {
    if (t->kind != XmlTokenKind::Start || xml_local_name(t->name) != local) continue;
    if (t->self_closing) return xml.substr(t->start, t->end - t->start);
    // Depth counts open elements of any name. In <a><b/><c></c></a> it goes 1 for a, stays 1 at b,
    // rises to 2 at c, and reaches 0 at the end of a.
    std::size_t depth = 1;
    while (auto u = xml_next_token(tokens)) {
      if (u->kind == XmlTokenKind::Start && !u->self_closing) ++depth;
      if (u->kind == XmlTokenKind::End && --depth == 0) return xml.substr(t->start, u->end - t->start);
    }
    // An element that is never closed runs to the end of the text.
    return xml.substr(t->start);
  }
  return std::nullopt;
}

// Collects only text inside t or v elements, so the formula in an f element stays out of a series
// name. The pieces are trimmed and joined by one space: <t>Net</t><t>sales</t> gives "Net sales".
std::string chart_text(std::string_view xml) {
  std::string out;
  std::size_t depth = 0;
  XmlTokens tokens{xml, 0};
  while (auto t = xml_next_token(tokens)) {
    const std::string_view local = xml_local_name(t->name);
    if (t->kind == XmlTokenKind::Start) {
      if (!t->self_closing && (local == "t" || local == "v")) ++depth;
    } else if (t->kind == XmlTokenKind::End) {
      // The depth is unsigned, so a stray end tag must not take it below zero.
      if ((local == "t" || local == "v") && depth > 0) --depth;
    } else if (depth > 0) {
      const std::string piece(trim_unicode_whitespace(xml_unescape(t->name)));
      if (piece.empty()) continue;
      if (!out.empty()) out += ' ';
      out += piece;
    }
  }
  return out;
}

// Resolves a reference like Data!A1:B2 to its cells row by row: A1, B1, A2, B2. The pointers lead
// into the given sheets, which must outlive them unchanged.
std::optional<std::vector<const Cell*>> sheet_range_cells(std::string_view reference, const std::vector<Sheet>& sheets) {
  reference = trim_unicode_whitespace(reference);
  while (reference.starts_with('=')) reference.remove_prefix(1);
  // The last "!" is the separator, since a quoted sheet name may contain one itself.
  const std::size_t bang = reference.rfind('!');
  if (bang == std::string_view::npos) return std::nullopt;
  std::string_view quoted = reference.substr(0, bang);
  while (quoted.starts_with('\'')) quoted.remove_prefix(1);
  while (quoted.ends_with('\'')) quoted.remove_suffix(1);
  // Inside quotes an apostrophe is written twice: 'Year''s end'!A1 means the sheet named Year's
  // end.
  const std::string name = replace_all(quoted, "''", "'");
  const Sheet* sheet = nullptr;
  for (const auto& s : sheets) {
    if (ascii_iequals(s.name, name)) {
      sheet = &s;
      break;
    }
  }
  // When some rows of the sheet were not read, the range is not taken from it at all, and callers
  // use the points cached in the chart.
  if (!sheet || sheet->rows_not_read != 0) return std::nullopt;
  const auto range = cell_range_parse(reference.substr(bang + 1));
  if (!range) return std::nullopt;
  std::vector<const Cell*> out;
  for (std::uint32_t r = range->first_row; r <= range->last_row; ++r) {
    for (std::uint32_t c = range->first_column; c <= range->last_column; ++c) {
      const auto it = sheet->cells.find({r, c});
      // One absent cell gives up the whole range. This also ends a huge range at its first gap.
      if (it == sheet->cells.end()) return std::nullopt;
      out.push_back(&it->second);
    }
  }
  return out;
}

Chart chart_parse(std::string_view xml, const std::vector<Sheet>& sheets) {
  Chart chart;
  std::vector<std::string> kinds;
  XmlTokens tokens{xml, 0};
  while (auto t = xml_next_token(tokens)) {
    if (t->kind != XmlTokenKind::Start) continue;
    const std::string_view local = xml_local_name(t->name);
    std::string kind;
    if (local == "barChart") {
      // Columns are assumed unless the first barDir element says "bar".
      kind = "column";
      if (const auto bar = xml_first_element(xml, "barChart")) {
        XmlTokens inner{*bar, 0};
        while (auto u = xml_next_token(inner)) {
          if (u->kind == XmlTokenKind::Start && xml_local_name(u->name) == "barDir") {
            const auto val = xml_val_attr(xml_attrs(u->attrs));
            if (val && xml_unescape(val->second) == "bar") kind = "bar";
            break;
          }
        }
      }
    } else if (local == "lineChart") {
      kind = "line";
    } else if (local == "areaChart") {
      kind = "area";
    } else if (local == "pieChart") {
      kind = "pie";
    } else if (local == "doughnutChart") {
      kind = "doughnut";
    } else if (local == "scatterChart") {
      kind = "scatter";
    } else if (local == "radarChart" || local == "stockChart" || local == "ofPieChart" || local == "bubbleChart" ||
               local == "surfaceChart") {
      kind = "unsupported";
    }
    if (!kind.empty() && std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  }
  // Repeats of one kind were counted once, so two line groups are still "line". A mix such as
  // columns with a line, or no known kind, is unsupported.
  chart.type = kinds.size() == 1 ? kinds.front() : "unsupported";
  const auto title = xml_first_element(xml, "title");
  chart.title = title ? chart_text(*title) : std::string();
  if (chart.title.empty()) chart.title = "Chart";

  // A second pass from the start, because x values are kept only for a scatter chart and the type
  // is not settled until the first pass ends.
  tokens = XmlTokens{xml, 0};
  while (auto t = xml_next_token(tokens)) {
    if (t->kind != XmlTokenKind::Start || xml_local_name(t->name) != "ser") continue;
    const std::size_t end = t->self_closing ? t->end : xml_element_end(xml, t->start);
    const std::string_view ser = xml.substr(t->start, end - t->start);
    tokens.offset = end;
    ChartSeries s;
    const auto tx = xml_first_element(ser, "tx");
    s.name = tx ? chart_text(*tx) : std::string();
    // Numbered by position among the series read so far: an unnamed third one becomes "Series 3".
    if (s.name.empty()) s.name = "Series " + std::to_string(chart.series.size() + 1);
    if (const auto cat = xml_first_element(ser, "cat")) {
      const auto ref = reference_text(*cat);
      const auto cells = ref ? sheet_range_cells(*ref, sheets) : std::nullopt;
      if (cells) {
        for (const Cell* cell : *cells) s.categories.push_back(cell_value_to_text(cell->value, cell->format));
      } else {
        s.categories = cached_points(*cat);
      }
    }
    const auto val = series_numbers(ser, "val", sheets);
    const auto x = series_numbers(ser, "xVal", sheets);
    auto y = series_numbers(ser, "yVal", sheets);
    // Scatter series carry yVal where other kinds carry val, so yVal is used when it has numbers.
    s.values = y.empty() ? val : std::move(y);
    if (chart.type == "scatter") s.x_values = x;
    // Thinning has to wait until values, categories and x values are all filled, as it cuts them
    // together.
    if (thin(s)) chart.sampled = true;
    chart.series.push_back(std::move(s));
  }
  return chart;
}

ChartsRead xlsx_chart_read(const XlsxWorkbook& book, const std::vector<Sheet>& sheets) {
  ChartsRead out;
  // Both lists are paired by index, so they must be in the same sheet order. Extra entries in the
  // longer one are ignored.
  const std::size_t n = std::min(book.sheets.size(), sheets.size());
  for (std::size_t i = 0; i < n; ++i) {
    const XlsxSheet& entry = book.sheets[i];
    const std::string warning = "A chart on " + sheets[i].name + " is unavailable";
    // The worksheet's part in the package comes first, and the entry's raw XML serves only when
    // that part cannot be read.
    const std::string worksheet =
        package_part_text_opt(book.parts, entry.part_path).value_or(entry.raw_xml.value_or(""));
    XmlTokens tokens{worksheet, 0};
    while (auto t = xml_next_token(tokens)) {
      if (t->kind != XmlTokenKind::Start || xml_local_name(t->name) != "drawing") continue;
      const auto drawing_path = related_part(book.parts, entry.part_path, *t);
      if (!drawing_path) {
        // Each link that leads nowhere adds its own warning, here and for charts below, and
        // reading goes on with the next element.
        out.warnings.push_back(warning);
        continue;
      }
      const std::string drawing = package_part_text_opt(book.parts, *drawing_path).value_or("");
      XmlTokens inner{drawing, 0};
      while (auto c = xml_next_token(inner)) {
        if (c->kind != XmlTokenKind::Start || xml_local_name(c->name) != "chart") continue;
        const auto chart_path = related_part(book.parts, *drawing_path, *c);
        if (!chart_path) {
          out.warnings.push_back(warning);
          continue;
        }
        Chart chart = chart_parse(package_part_text_opt(book.parts, *chart_path).value_or(""), sheets);
        chart.sheet = sheets[i].name;
        out.charts.push_back(std::move(chart));
      }
    }
  }
  return out;
}

}  // namespace qiv::files
