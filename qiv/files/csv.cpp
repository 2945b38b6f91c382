/*
 * Reads and writes sheets as separated text. csv_detect_separator guesses the separator that a
 * caller can hand to csv_parse, which fills a sparse sheet in one pass, one character at a time.
 * csv_write goes the other way and fills the gaps between stored cells with empty fields. Formulas
 * survive the round trip as text that starts with an equals sign.
 */
#include "qiv/files/csv.hpp"

#include <array>
#include <vector>

#include "qiv/files/cell_text.hpp"

namespace qiv::files {

char csv_detect_separator(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Looks at no more than ten lines that are not empty; blank ones would count 0 and rule out each
  // real separator.
  for (std::size_t i = 0; i <= text.size() && lines.size() < 10; ++i) {
    if (i == text.size() || text[i] == '\n') {
      std::string_view line = text.substr(start, i - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) lines.push_back(line);
      start = i + 1;
    }
  }
  if (lines.empty()) return ',';
  char best = ',';
  std::size_t best_count = 0;
  // A candidate must occur equally often on each line, outside quotes. For "a;b" and "1,5;2" the
  // comma counts 0 and 1 and drops out, so the semicolon wins. On a tie the earlier candidate
  // stays, because the comparison below is strict.
  for (char candidate : std::array<char, 4>{',', ';', '\t', '|'}) {
    std::optional<std::size_t> same;
    bool qualifies = true;
    for (auto line : lines) {
      std::size_t count = 0;
      bool quoted = false;
      for (char c : line) {
        if (c == '"') quoted = !quoted;
        else if (c == candidate && !quoted) ++count;
      }
      if (same && *same != count) qualifies = false;
      same = count;
    }
    if (qualifies && *same > best_count) {
      best = candidate;
      best_count = *same;
    }
  }
  return best;
}

Sheet csv_parse(std::string_view text, char separator, bool limited) {
  Sheet sheet;
  sheet.name = "Sheet1";
  std::string field;
  bool quoted_field = false, in_quotes = false;
  std::uint32_t row = 0, column = 0;
  // Empty fields are not stored, but the column still advances. Quoted digits stay text, so "007"
  // keeps its zeros.
  auto store = [&] {
    if (!field.empty()) {
      Cell cell;
      auto number = quoted_field ? std::nullopt : number_text_parse(field);
      if (number) {
        cell.value = cell_value::Number{*number};
      } else {
        cell.value = cell_value::Text{field};
      }
      sheet.cells[{row, column}] = std::move(cell);
    }
    field.clear();
  };
  std::size_t i = 0;
  bool stopped = false;
  while (i < text.size()) {
    const char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          i += 2;
          continue;
        }
        in_quotes = false;
        ++i;
        continue;
      }
      field += c;
      ++i;
      continue;
    }
    if (c == '"' && field.empty()) {
      in_quotes = true;
      quoted_field = true;
      ++i;
    } else if (c == separator) {
      store();
      quoted_field = false;
      ++column;
      ++i;
    } else if (c == '\n' || c == '\r') {
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      store();
      quoted_field = false;
      ++row;
      column = 0;
      // Tested at the end of a row, so the last row read is complete even when it goes over the
      // limit.
      if (limited && sheet.cells.size() >= kCsvCellLimit) {
        stopped = true;
        break;
      }
    } else {
      field += c;
      ++i;
    }
  }
  if (stopped) {
    // Counts the remaining records without storing them. Line breaks inside quotes do not end a
    // record, and blank lines are not counted.
    std::uint32_t records = 0;
    bool quotes = false, content = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        quotes = !quotes;
      } else if (c == '\n' && !quotes) {
        if (content) ++records;
        content = false;
      } else if (c != '\r') {
        content = true;
      }
    }
    if (content) ++records;
    sheet.rows_not_read = records;
  } else {
    store();
  }
  for (auto& [key, cell] : sheet.cells) {
    const auto* t = std::get_if<cell_value::Text>(&cell.value);
    // A lone equals sign stays plain text. The cell keeps its text as the value beside the
    // formula.
    if (t && t->text.size() > 1 && t->text.front() == '=') cell.formula = t->text.substr(1);
  }
  return sheet;
}


std::string csv_write(const Sheet& sheet, char separator, bool crlf) {
  const auto [rows, columns] = sheet_size(sheet);
  std::string out;
  const char* end = crlf ? "\r\n" : "\n";
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < columns; ++c) {
      if (c) out += separator;
      auto it = sheet.cells.find({r, c});
      if (it == sheet.cells.end()) continue;
      const Cell& cell = it->second;
      std::string text;
      // A formula takes precedence over the value. Numbers are written without their display
      // format, so 0.125 shown as a percentage is still written as 0.125.
      if (cell.formula) {
        text = "=" + *cell.formula;
      } else if (const auto* n = std::get_if<cell_value::Number>(&cell.value)) {
        text = number_to_text(n->value);
      } else {
        text = cell_value_to_text(cell.value, cell.format);
      }
      // Quotes are added where the text would otherwise break the record, and inner ones are
      // doubled: a"b becomes "a""b".
      if (text.find_first_of(std::string{separator, '"', '\n', '\r'}) != std::string::npos) {
        std::string q = "\"";
        for (char ch : text) {
          if (ch == '"') q += '"';
          q += ch;
        }
        text = q + "\"";
      }
      out += text;
    }
    out += end;
  }
  return out;
}

}  // namespace qiv::files
