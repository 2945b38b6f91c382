#include "qiv/files/office/xlsx_styles.hpp"

#include "qiv/files/office/xml_text.hpp"

namespace qiv::files {

NumberFormat number_format_of_code(std::string_view code) {
  const std::string_view section = code.substr(0, code.find(';'));
  std::string cleaned;
  for (std::size_t i = 0; i < section.size(); ++i) {
    const char c = section[i];
    if (c == '"') {
      const std::size_t close = section.find('"', i + 1);
      i = close == std::string_view::npos ? section.size() : close;
    } else if (c == '[') {
      const std::size_t close = section.find(']', i + 1);
      i = close == std::string_view::npos ? section.size() : close;
    } else if (c == '_' || c == '\\' || c == '*') {
      ++i;
    } else {
      cleaned += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  std::uint8_t decimals = 0;
  if (const std::size_t dot = cleaned.find('.'); dot != std::string::npos) {
    for (std::size_t i = dot + 1; i < cleaned.size() && (cleaned[i] == '0' || cleaned[i] == '#') && decimals < 255; ++i) {
      ++decimals;
    }
  }
  auto has = [&](char c) { return cleaned.find(c) != std::string::npos; };
  if (has('y') || has('d')) return {has('h') ? NumberFormatKind::DateTime : NumberFormatKind::Date, 0};
  if (has('%')) return {NumberFormatKind::Percent, decimals};
  if (has('0') || has('#')) return {has(',') ? NumberFormatKind::Thousands : NumberFormatKind::Fixed, decimals};
  return {};
}

NumberFormat number_format_of_id(std::uint32_t id, const std::map<std::uint32_t, std::string>& num_fmts) {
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
  const std::string_view text = xml;
  XmlTokens tokens{text, 0};
  std::optional<XmlToken> cell_xfs;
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
    XmlTokens inner{text.substr(0, extent_end), cell_xfs->end};
    std::size_t depth = 0;
    while (auto t = xml_next_token(inner)) {
      if (t->kind == XmlTokenKind::Start) {
        if (depth == 0 && xml_local_name(t->name) == "xf") {
          const std::size_t end = t->self_closing ? t->end : xml_element_end(text, t->start);
          styles.xfs.emplace_back(text.substr(t->start, end - t->start));
          const auto id = xml_attr(t->attrs, "numFmtId");
          styles.formats.push_back(number_format_of_id(id ? parse_u32(*id).value_or(0) : 0, styles.num_fmts));
        }
        if (!t->self_closing) ++depth;
      } else if (t->kind == XmlTokenKind::End) {
        if (depth == 0) break;
        --depth;
      }
    }
  }
  styles.xml = std::move(xml);
  return styles;
}

}  // namespace qiv::files
