/*
 * Reads a workbook's styles text into parallel lists of raw xf elements and the number formats
 * they show, and appends to that text when a cell needs a format its style lacks. styles_read has
 * to run first, since the appending functions rely on the prefix, lists and map it fills. A
 * request enters at number_format_style, which settles on a format id, adds a numFmt if needed and
 * hands a patched xf to append_cell_xf. They share one XlsxStyles, whose text, xfs and formats
 * must grow together, because a cell's style index is a position in those lists.
 */
#include "qiv/files/office/xlsx_styles.hpp"

#include <algorithm>

#include "qiv/core/ascii_case.hpp"
#include "qiv/files/office/package.hpp"
#include "qiv/files/office/xml_text.hpp"

namespace qiv::files {

bool number_formats_equal(NumberFormat a, NumberFormat b) {
  if (a.kind != b.kind) return false;
  // For the other kinds a difference in decimals changes nothing that is shown, so it is ignored.
  const bool decimals =
      a.kind == NumberFormatKind::Percent || a.kind == NumberFormatKind::Fixed || a.kind == NumberFormatKind::Thousands;
  return !decimals || a.decimals == b.decimals;
}

// Strips literal parts from the first section, then judges the kind by the characters left. For
// #,##0.00_);[Red](#,##0.00) the section is #,##0.00_), the cleaned text #,##0.00 and the result
// Thousands with 2 decimals.
NumberFormat number_format_of_code(std::string_view code) {
  const std::string_view section = code.substr(0, code.find(';'));
  std::string cleaned;
  for (std::size_t i = 0; i < section.size(); ++i) {
    const char c = section[i];
    // Quoted and bracketed parts are dropped because their letters would pass for date codes: the
    // d of [Red] would turn a number into a date. If the closing mark is missing, the rest of the
    // section is dropped.
    if (c == '"') {
      const std::size_t close = section.find('"', i + 1);
      i = close == std::string_view::npos ? section.size() : close;
    } else if (c == '[') {
      const std::size_t close = section.find(']', i + 1);
      i = close == std::string_view::npos ? section.size() : close;
    } else if (c == '_' || c == '\\' || c == '*') {
      // Each of these marks takes the character after it as its operand, so both are passed over.
      ++i;
    } else {
      cleaned += ascii_lower(c);
    }
  }
  std::uint8_t decimals = 0;
  if (const std::size_t dot = cleaned.find('.'); dot != std::string::npos) {
    // The limit of 255 keeps the uint8_t count from wrapping to 0.
    for (std::size_t i = dot + 1; i < cleaned.size() && (cleaned[i] == '0' || cleaned[i] == '#') && decimals < 255; ++i) {
      ++decimals;
    }
  }
  auto has = [&](char c) { return cleaned.find(c) != std::string::npos; };
  // Date letters are tested before digits, because a code such as yyyy-mm-dd hh:mm:ss.000 also
  // holds a 0 and would otherwise come out as Fixed.
  if (has('y') || has('d')) return {has('h') ? NumberFormatKind::DateTime : NumberFormatKind::Date, 0};
  if (has('%')) return {NumberFormatKind::Percent, decimals};
  if (has('0') || has('#')) return {has(',') ? NumberFormatKind::Thousands : NumberFormatKind::Fixed, decimals};
  return {};
}

NumberFormat number_format_of_id(std::uint32_t id, const std::map<std::uint32_t, std::string>& num_fmts) {
  // Built-in ids have fixed meanings and normally no numFmt element, so they are answered here. An
  // id in this table wins over an entry in num_fmts; an id known to neither gives the default
  // format.
  switch (id) {
    case 1: return {NumberFormatKind::Fixed, 0};
    case 2: return {NumberFormatKind::Fixed, 2};
    case 3: case 37: case 38: return {NumberFormatKind::Thousands, 0};
    case 4: case 39: case 40: return {NumberFormatKind::Thousands, 2};
    case 9: return {NumberFormatKind::Percent, 0};
    case 10: return {NumberFormatKind::Percent, 2};
    case 14: case 15: case 16: case 17: return {NumberFormatKind::Date, 0};
    case 22: return {NumberFormatKind::DateTime, 0};
    default: break;
  }
  const auto it = num_fmts.find(id);
  return it == num_fmts.end() ? NumberFormat{} : number_format_of_code(it->second);
}

XlsxStyles styles_read(std::string xml, std::optional<std::string> path) {
  XlsxStyles styles;
  styles.path = std::move(path);
  styles.prefix = element_prefix(xml, "styleSheet");
  // The tokens and attributes are read through this view of xml, so xml may be moved into the
  // result only after the last use of them.
  const std::string_view text = xml;
  XmlTokens tokens{text, 0};
  std::optional<XmlToken> cell_xfs;
  // This pass gathers the format codes of the whole text before any xf is resolved, so the result
  // does not depend on where the codes stand. A repeated id keeps its last code, and only the
  // first cellXfs is remembered.
  while (auto t = xml_next_token(tokens)) {
    if (t->kind != XmlTokenKind::Start) continue;
    const std::string_view local = xml_local_name(t->name);
    if (local == "numFmt") {
      auto id = xml_attr(t->attrs, "numFmtId");
      auto code = xml_attr(t->attrs, "formatCode");
      if (!id || !code) continue;
      if (auto n = parse_u32(*id)) styles.num_fmts[*n] = std::move(*code);
    } else if (local == "cellXfs" && !cell_xfs) {
      cell_xfs = *t;
    }
  }
  if (cell_xfs && !cell_xfs->self_closing) {
    const std::size_t extent_end = xml_element_end(text, cell_xfs->start);
    // The range ends behind the closing cellXfs tag, and the scan starts right after the opening
    // one, so depth 0 means a direct child.
    XmlTokens inner{text.substr(0, extent_end), cell_xfs->end};
    std::size_t depth = 0;
    while (auto t = xml_next_token(inner)) {
      if (t->kind == XmlTokenKind::Start) {
        if (depth == 0 && xml_local_name(t->name) == "xf") {
          const std::size_t end = t->self_closing ? t->end : xml_element_end(text, t->start);
          // xfs and formats get one entry each per xf, which keeps a style index valid in both. An
          // xf without a readable numFmtId counts as id 0.
          styles.xfs.emplace_back(text.substr(t->start, end - t->start));
          const auto id = xml_attr(t->attrs, "numFmtId");
          styles.formats.push_back(number_format_of_id(id ? parse_u32(*id).value_or(0) : 0, styles.num_fmts));
        }
        if (!t->self_closing) ++depth;
      } else if (t->kind == XmlTokenKind::End) {
        // An end tag at depth 0 closes cellXfs itself.
        if (depth == 0) break;
        --depth;
      }
    }
  }
  styles.xml = std::move(xml);
  return styles;
}

}  // namespace qiv::files

namespace qiv::files {

// Adds to the text and to xfs but not to formats: the caller must push the matching format after a
// success, or later indexes no longer line up. xf must not point into styles.xml, which is
// replaced before xf is copied into xfs. The index returned is the old length of xfs.
std::optional<std::uint32_t> append_cell_xf(XlsxStyles& styles, std::string_view xf) {
  const std::string_view text = styles.xml;
  XmlTokens tokens{text, 0};
  while (auto t = xml_next_token(tokens)) {
    if (t->kind != XmlTokenKind::Start || xml_local_name(t->name) != "cellXfs") continue;
    const std::size_t end = t->self_closing ? t->end : xml_element_end(text, t->start);
    const std::string_view extent = text.substr(t->start, end - t->start);
    auto inserted = xml_insert_before_close(extent, styles.prefix + "cellXfs", xf);
    if (!inserted) return std::nullopt;
    const std::size_t tag_length = t->end - t->start;
    const std::string tag =
        set_tag_attribute(inserted->substr(0, tag_length), "count", std::to_string(styles.xfs.size() + 1));
    const std::string element = tag + inserted->substr(tag_length);
    styles.xml = std::string(text.substr(0, t->start)) + element + std::string(text.substr(end));
    styles.xfs.emplace_back(xf);
    styles.modified = true;
    return static_cast<std::uint32_t>(styles.xfs.size() - 1);
  }
  return std::nullopt;
}

namespace {

std::string zeros(std::uint8_t n) { return std::string(n, '0'); }

// Sets one attribute on the start tag at the beginning of an element's text.
std::string set_start_tag_attribute(std::string_view element, std::string_view name, std::string_view value) {
  XmlTokens tokens{element, 0};
  const auto t = xml_next_token(tokens);
  if (!t || t->kind != XmlTokenKind::Start) return std::string(element);
  return set_tag_attribute(element.substr(0, t->end), name, value) + std::string(element.substr(t->end));
}

}  // namespace

// Returns base untouched when it already shows the wanted format, when General is wanted, or when
// there is no styles part to write to. A base that is missing or out of range counts as the
// default format.
std::optional<std::uint32_t> number_format_style(XlsxStyles& styles, std::optional<std::uint32_t> base,
                                                 NumberFormat wanted) {
  const NumberFormat present = base && *base < styles.formats.size() ? styles.formats[*base] : NumberFormat{};
  if (number_formats_equal(present, wanted) || wanted.kind == NumberFormatKind::General || !styles.path) return base;

  const std::uint8_t d = wanted.decimals;
  std::optional<std::uint32_t> id;
  std::string code;
  // Common cases map to built-in ids and add no numFmt; the others get a code. Fixed with 2
  // decimals is id 2, while Fixed with 3 becomes the code 0.000.
  switch (wanted.kind) {
    case NumberFormatKind::Date: code = "yyyy-mm-dd"; break;
    case NumberFormatKind::DateTime: id = 22; break;
    case NumberFormatKind::Percent:
      if (d == 0) id = 9; else if (d == 2) id = 10; else code = "0." + zeros(d) + "%";
      break;
    case NumberFormatKind::Fixed:
      if (d == 0) id = 1; else if (d == 2) id = 2; else code = "0." + zeros(d);
      break;
    case NumberFormatKind::Thousands:
      if (d == 0) id = 3; else if (d == 2) id = 4; else code = "#,##0." + zeros(d);
      break;
    case NumberFormatKind::General: break;
  }
  if (!id) {
    for (const auto& [n, existing] : styles.num_fmts) {
      if (existing == code) id = n;
    }
  }
  if (!id) {
    // Custom format ids start at 164, as lower ones are reserved for built-in formats. The map is
    // sorted, so its last key is the largest: with 170 in use the new id is 171.
    const std::uint32_t next = styles.num_fmts.empty() ? 164 : std::max<std::uint32_t>(164, styles.num_fmts.rbegin()->first + 1);
    const std::string element =
        "<" + styles.prefix + "numFmt numFmtId=\"" + std::to_string(next) + "\" formatCode=\"" + xml_escape(code) + "\"/>";
    const std::string_view text = styles.xml;
    std::optional<XmlToken> num_fmts, sheet;
    XmlTokens tokens{text, 0};
    while (auto t = xml_next_token(tokens)) {
      if (t->kind != XmlTokenKind::Start) continue;
      const auto local = xml_local_name(t->name);
      if (local == "numFmts" && !num_fmts) num_fmts = *t;
      if (local == "styleSheet" && !sheet) sheet = *t;
    }
    const std::string wrapped = "<" + styles.prefix + "numFmts count=\"1\">" + element + "</" + styles.prefix + "numFmts>";
    // An empty numFmts element is replaced as a whole, and a filled one gets the new element
    // before its closing tag and a new count. Without one, the list goes right behind the
    // styleSheet start tag, as the schema wants numFmts first.
    if (num_fmts && num_fmts->self_closing) {
      styles.xml = std::string(text.substr(0, num_fmts->start)) + wrapped + std::string(text.substr(num_fmts->end));
    } else if (num_fmts) {
      const std::size_t end = xml_element_end(text, num_fmts->start);
      const std::string_view extent = text.substr(num_fmts->start, end - num_fmts->start);
      std::string changed = xml_insert_before_close(extent, styles.prefix + "numFmts", element).value_or(std::string(extent));
      const std::size_t tag_length = num_fmts->end - num_fmts->start;
      changed = set_tag_attribute(changed.substr(0, tag_length), "count", std::to_string(styles.num_fmts.size() + 1)) +
                changed.substr(tag_length);
      styles.xml = std::string(text.substr(0, num_fmts->start)) + changed + std::string(text.substr(end));
    } else if (sheet) {
      styles.xml = std::string(text.substr(0, sheet->end)) + wrapped + std::string(text.substr(sheet->end));
    }
    styles.num_fmts[next] = code;
    styles.modified = true;
    id = next;
  }
  const auto key = std::make_pair(base, *id);
  // Many cells ask for the same pair of base style and format. Without this lookup, each of them
  // would add another xf.
  if (const auto hit = styles.style_cache.find(key); hit != styles.style_cache.end()) return hit->second;
  // Starting from the raw text of the base xf keeps its font, fill, border and alignment; only the
  // number format attributes change.
  std::string xf = base && *base < styles.xfs.size() ? styles.xfs[*base]
                   : !styles.xfs.empty()             ? styles.xfs.front()
                                                     : "<" + styles.prefix +
                                                           "xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>";
  xf = set_start_tag_attribute(xf, "numFmtId", std::to_string(*id));
  xf = set_start_tag_attribute(xf, "applyNumberFormat", "1");
  const auto index = append_cell_xf(styles, xf);
  if (!index) return std::nullopt;
  // append_cell_xf has extended xfs, so formats follows here to stay the same length.
  styles.formats.push_back(wanted);
  styles.style_cache[key] = *index;
  return index;
}

std::optional<std::uint32_t> sheet_id_of(std::string_view sheet_tag) {
  XmlTokens tokens{sheet_tag, 0};
  const auto tag = xml_next_token(tokens);
  if (!tag || tag->kind != XmlTokenKind::Start) return std::nullopt;
  const auto id = xml_attr(tag->attrs, "sheetId");
  return id ? parse_u32(*id) : std::nullopt;
}

}  // namespace qiv::files
