/*
 * Reads a Word package into a list of blocks and keeps, beside each block, the byte range it came
 * from in the main part. docx_read finds the parts through their relationships and parses styles
 * and numbering first, because paragraphs are classified against them; then it walks the direct
 * children of the body. docx_paragraph_read decides what a paragraph is, and docx_model_build
 * turns the finished source into a Document with section margins and default spacing. The XML is
 * scanned as tokens over the text, without a tree, so positions are byte offsets and element names
 * are compared without their prefix.
 */
#include <algorithm>
#include <cmath>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/files/office/docx.hpp"
#include "qiv/files/office/unicode_text.hpp"
#include "qiv/files/office/xlsx_read.hpp"

namespace qiv::files {

namespace {

// Values above 255 give nothing instead of wrapping around: 256 would otherwise become 0, a valid
// level.
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  const auto n = parse_u32(text);
  if (!n || *n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*n);
}

// The decoded value of the attribute whose local name is "val".
std::optional<std::string> val_of(std::string_view attrs) {
  // An attribute that is absent gives nothing, while one that is present but empty gives an empty
  // string.
  const auto found = xml_val_attr(xml_attrs(attrs));
  if (!found) return std::nullopt;
  return xml_unescape(found->second);
}

// The outer XML of the first direct child with that local name of the
// element that starts the text.
std::optional<std::string> first_direct_child(std::string_view element, std::string_view local) {
  // Skips whatever stands before the first start tag, such as a declaration or white space, to
  // find the root.
  XmlTokens tokens{element, 0};
  auto root = xml_next_token(tokens);
  while (root && root->kind != XmlTokenKind::Start) root = xml_next_token(tokens);
  if (!root || root->self_closing) return std::nullopt;
  // The depth counts open elements, the root included, so a start tag met at depth 1 is a direct
  // child. A self-closing tag has no end token and must not raise the count.
  std::size_t depth = 1;
  while (auto t = xml_next_token(tokens)) {
    if (t->kind == XmlTokenKind::Start) {
      if (depth == 1 && xml_local_name(t->name) == local) {
        return std::string(element.substr(t->start, xml_element_end(element, *t) - t->start));
      }
      if (!t->self_closing) ++depth;
    } else if (t->kind == XmlTokenKind::End) {
      // The root has closed. Text after it in the same string isn't searched.
      if (--depth == 0) break;
    }
  }
  return std::nullopt;
}

// Each direct child element, not self-closing, with that local name.
std::vector<std::string_view> direct_children(std::string_view element, std::string_view local) {
  // The views point into the element passed in, so they are valid as long as its text is. Children
  // are skipped whole, which keeps the rows of a table nested in a cell out of the outer table's
  // rows.
  std::vector<std::string_view> out;
  XmlTokens tokens{element, 0};
  auto root = xml_next_token(tokens);
  while (root && root->kind != XmlTokenKind::Start) root = xml_next_token(tokens);
  if (!root || root->self_closing) return out;
  while (auto t = xml_next_token(tokens)) {
    // Every child is jumped over together with its end tag, so the first end tag seen here is the
    // root's.
    if (t->kind == XmlTokenKind::End) break;
    if (t->kind != XmlTokenKind::Start) continue;
    const std::size_t end = xml_element_end(element, *t);
    if (!t->self_closing && xml_local_name(t->name) == local) out.push_back(element.substr(t->start, end - t->start));
    // The jump is needed for children with other names too. Without it the scan would go down into
    // them and take their end tags for the root's.
    tokens.offset = end;
  }
  return out;
}

// An on/off property is on when its element stands there without a value: <w:b/> is bold, <w:b
// w:val="0"/> isn't. Any value other than the four below also means on.
bool toggle_value(std::string_view attrs) {
  const auto found = xml_val_attr(xml_attrs(attrs));
  if (!found) return true;
  const std::string_view v = found->second;
  return !(v == "0" || v == "off" || v == "none" || v == "false");
}

bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// At least one run with text, and every such run bold.
bool all_bold(const std::vector<InlineRun>& runs) {
  // Blank runs are passed over, so a bold line with a plain space at its end still counts as bold.
  // Without any visible text the answer is false.
  bool any = false;
  for (const auto& r : runs) {
    if (blank(r.text)) continue;
    if (!r.bold) return false;
    any = true;
  }
  return any;
}

std::string plain_trimmed(const std::vector<InlineRun>& runs) {
  return std::string(trim_unicode_whitespace(inline_runs_text(runs)));
}

// Looks for a heading in the style and then in the styles it is based on, nearest first. The limit
// of six styles also ends a chain that leads back to itself, and an unknown id ends the search.
std::optional<BlockKind> heading_by_style(const std::string& id, const DocxStyles& styles) {
  const std::string* at = &id;
  for (int examined = 0; examined < 6; ++examined) {
    const auto it = styles.paragraph.find(*at);
    if (it == styles.paragraph.end()) return std::nullopt;
    const StyleInfo& s = it->second;
    if (s.name.starts_with("heading ")) {
      if (const auto n = parse_u8(trim_unicode_whitespace(std::string_view(s.name).substr(8)))) {
        // Levels are brought into the range 1 to 6: "heading 0" gives 1 and "heading 9" gives 6.
        // If no number follows the prefix, the tests below still apply.
        return block_kind::Heading{static_cast<std::uint8_t>(*n == 0 ? 1 : std::min<std::uint8_t>(*n, 6))};
      }
    }
    if (s.name == "title") return block_kind::Heading{1};
    // Outline levels count from 0, so 0 is heading 1 and 5 is heading 6. A level of 6 or more
    // doesn't decide anything, and the search goes on in the parent style.
    if (s.outline_level && *s.outline_level < 6) return block_kind::Heading{static_cast<std::uint8_t>(*s.outline_level + 1)};
    if (!s.based_on) return std::nullopt;
    at = &*s.based_on;
  }
  return std::nullopt;
}

// The literal marker at the text's start (blanks, the marker, the blanks
// after it) and whether it is a bullet; none when the text has none.
std::optional<std::pair<std::size_t, bool>> literal_marker(std::string_view text) {
  // These characters take two or three bytes in UTF-8, so the position moves on by the size of the
  // bullet and not by one.
  static constexpr std::string_view kBullets[] = {"\u2022", "\u25E6", "\u25AA", "\u2023", "\u00B7", "\u2013"};
  std::size_t p = 0;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  bool bullet = false;
  std::size_t after = p;
  for (auto b : kBullets) {
    if (text.substr(p).starts_with(b)) {
      bullet = true;
      after = p + b.size();
      break;
    }
  }
  if (!bullet) {
    std::size_t d = p;
    while (d < text.size() && d - p < 4 && text[d] >= '0' && text[d] <= '9') ++d;
    // The scan above takes up to four digits so that a fourth can be noticed here: "12) x" is a
    // marker, while "2024. x" isn't.
    if (d == p || d - p > 3 || d >= text.size() || (text[d] != '.' && text[d] != ')')) return std::nullopt;
    after = d + 1;
  }
  std::size_t rest = after;
  while (rest < text.size() && (text[rest] == ' ' || text[rest] == '\t')) ++rest;
  // A blank must follow the marker, and text must follow the blank. This keeps "1.5 m" whole and
  // leaves a lone "1. " as it is. For "12) x" the result is 4, the bytes up to the "x".
  if (rest == after || rest >= text.size()) return std::nullopt;
  return std::pair{rest, bullet};
}

}  // namespace

// Looks up the format of a list level in two steps, from the number to its abstract definition and
// from there to the level. A level without a format falls back to level 0, and whatever can't be
// found counts as a bullet.
bool numbering_is_bullet(const DocxNumbering& numbering, std::string_view num_id, std::uint8_t level) {
  const auto it = numbering.num_to_abstract.find(std::string(num_id));
  if (it == numbering.num_to_abstract.end()) return true;
  auto f = numbering.formats.find({it->second, level});
  if (f == numbering.formats.end()) f = numbering.formats.find({it->second, 0});
  if (f == numbering.formats.end()) return true;
  return f->second == "bullet";
}

// Splits marked-up text into runs by switching bold and italic at the markers. The characters are
// decoded once with their offsets, so decisions are made on code points while the original bytes
// are copied.
std::vector<InlineRun> inline_runs_parse(std::string_view text) {
  const std::vector<utf8::Char> chars = utf8::decode(text);
  std::vector<InlineRun> runs;
  std::string current;
  bool bold = false, italic = false;
  // Closes the pending text with the flags it was collected under, so it has to run before a flag
  // is switched. Empty text adds no run.
  auto flush = [&] {
    if (current.empty()) return;
    runs.push_back({std::move(current), bold, italic});
    current.clear();
  };
  auto at = [&](std::size_t i) -> char32_t { return i < chars.size() ? chars[i].cp : 0; };
  auto add = [&](std::size_t i) { current.append(text.substr(chars[i].offset, chars[i].size)); };
  // A marker opens when a character other than white space follows it and
  // the same marker occurs again later (raw characters, escapes included).
  auto opens = [&](std::size_t p, std::string_view marker) {
    // Here p is the character after the marker, and the search for the closing marker starts one
    // character later. In "**a" nothing follows the "a", so the asterisks stay text; in "2 * 3"
    // the blank already rules the marker out.
    if (p >= chars.size()) return false;
    const auto c = static_cast<char32_t>(chars[p].cp);
    std::string one;
    utf8::append(one, c);
    if (trim_unicode_whitespace(one).empty()) return false;
    if (p + 1 >= chars.size()) return false;
    return text.find(marker, chars[p + 1].offset) != std::string_view::npos;
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i].cp;
    if (c == U'*' && at(i + 1) == U'*') {
      // Inside bold text the next pair of asterisks closes it without further conditions. The
      // conditions apply to opening alone.
      if (bold || opens(i + 2, "**")) {
        flush();
        bold = !bold;
        ++i;
      } else {
        // Just one asterisk is taken as text. The second is looked at again in the next round,
        // where it may still open italics.
        current += '*';
      }
      continue;
    }
    // A backslash before an asterisk, a backslash or an underscore is dropped and the character
    // after it is kept as text. Before anything else the backslash stays.
    if (c == U'\\' && (at(i + 1) == U'*' || at(i + 1) == U'\\' || at(i + 1) == U'_')) {
      add(i + 1);
      ++i;
      continue;
    }
    if (c == U'*' || c == U'_') {
      // The asterisk and the underscore share one italic flag, so either of them ends an italic
      // run. As with bold, just the opening is checked.
      if (!italic && !opens(i + 1, c == U'*' ? "*" : "_")) {
        add(i);
        continue;
      }
      // An underscore between two letters or digits is part of a word, so snake_case_name stays as
      // it is.
      if (c == U'_' && i > 0 && is_unicode_letter_or_digit(chars[i - 1].cp) && i + 1 < chars.size() &&
          is_unicode_letter_or_digit(chars[i + 1].cp)) {
        add(i);
        continue;
      }
      flush();
      italic = !italic;
      continue;
    }
    add(i);
  }
  // Text after the last marker is still pending, and here it becomes the last run.
  flush();
  return runs;
}

std::string inline_runs_text(const std::vector<InlineRun>& runs) {
  std::string out;
  for (const auto& r : runs) out += r.text;
  return out;
}

// Works in two passes, first over the paragraph's own properties and then over its runs. The kind
// then goes to the first rule that fits: picture without text, heading style, numbering, list
// style, outline level. A paragraph that none of them claims is finally judged by how it looks, a
// typed marker or large bold text.
SourceBlock docx_paragraph_read(std::string_view xml, const DocxStyles& styles, const DocxNumbering& numbering) {
  SourceBlock out;
  std::optional<std::string> style_id, num_id, outline;
  std::uint8_t ilvl = 0;
  std::optional<std::uint8_t> outline_level;
  out.ppr = first_direct_child(xml, "pPr");
  if (out.ppr) {
    XmlTokens tokens{*out.ppr, 0};
    while (auto t = xml_next_token(tokens)) {
      if (t->kind != XmlTokenKind::Start) continue;
      const std::string_view local = xml_local_name(t->name);
      // Inside pPr, rPr formats the paragraph mark. The style, numbering and outline level stand
      // before it in the schema's order, so the scan can stop here.
      if (local == "rPr") break;
      if (local == "ilvl") {
        const auto v = val_of(t->attrs);
        // A missing or unreadable level means the outermost one.
        ilvl = v ? parse_u8(*v).value_or(0) : 0;
      } else if (local == "numId") {
        num_id = val_of(t->attrs);
      } else if (local == "pStyle") {
        style_id = val_of(t->attrs);
      } else if (local == "outlineLvl") {
        const auto v = val_of(t->attrs);
        outline_level = v ? parse_u8(*v) : std::nullopt;
      }
    }
  }

  std::vector<InlineRun> runs;
  std::size_t ppr_depth = 0, text_depth = 0;
  bool in_rpr = false, bold = false, italic = false, graphic = false;
  XmlTokens tokens{xml, 0};
  while (auto t = xml_next_token(tokens)) {
    const std::string_view local = xml_local_name(t->name);
    if (t->kind == XmlTokenKind::Start) {
      // A picture is noted at any depth, but it decides the kind below just when the paragraph has
      // no visible text.
      if (local == "pict" || local == "object" || local == "drawing") graphic = true;
      if (local == "pPr") {
        // A self-closing element gets no end token, so counting it would leave the depth raised
        // and hide the text of the whole paragraph.
        if (!t->self_closing) ++ppr_depth;
        continue;
      }
      if (local == "r") {
        // Formatting belongs to one run. Without the reset a bold run would make the runs after it
        // bold as well.
        bold = italic = false;
      } else if (local == "rPr" && ppr_depth == 0) {
        // The first run properties outside pPr stand for the whole paragraph later on, for the
        // character spacing and for the font size in the heading guess.
        if (!out.first_rpr) out.first_rpr = std::string(xml.substr(t->start, xml_element_end(xml, *t) - t->start));
        in_rpr = !t->self_closing;
      } else if (local == "b" && in_rpr) {
        bold = toggle_value(t->attrs);
      } else if (local == "i" && in_rpr) {
        italic = toggle_value(t->attrs);
      } else if (local == "t" && ppr_depth == 0 && !t->self_closing) {
        ++text_depth;
      } else if ((local == "br" || local == "cr") && ppr_depth == 0) {
        const auto type = xml_attr(t->attrs, "w:type");
        // A line break becomes a line feed. Page and column breaks carry another type and add
        // nothing to the text.
        if (!type || *type == "textWrapping") runs.push_back({"\n", bold, italic});
      } else if (local == "tab" && ppr_depth == 0 && !in_rpr) {
        // A tab element within pPr defines a tab stop, not a character, which is why the condition
        // above leaves it out.
        runs.push_back({"\t", bold, italic});
      }
    } else if (t->kind == XmlTokenKind::End) {
      if (local == "pPr") {
        if (ppr_depth) --ppr_depth;
      } else if (local == "rPr") {
        in_rpr = false;
      } else if (local == "t") {
        // The counters are unsigned, so an end tag without its start must not take them below
        // zero.
        if (text_depth) --text_depth;
      }
    } else if (text_depth > 0) {
      // For a text token the raw characters are in the name field. Just text inside a "t" element
      // gets through, so white space between tags and the instructions of fields stay out.
      runs.push_back({xml_unescape(t->name), bold, italic});
    }
  }
  // Word often splits a phrase into several runs. Joining neighbours with the same flags turns
  // bold "Bud" and bold "get" into one bold "Budget", so one pair of markers is enough.
  std::vector<InlineRun> merged;
  for (auto& r : runs) {
    if (!merged.empty() && merged.back().bold == r.bold && merged.back().italic == r.italic) {
      merged.back().text += r.text;
    } else {
      merged.push_back(std::move(r));
    }
  }
  const std::string rendered = text_from_runs(merged);
  Block& block = out.block;
  block.text = rendered;

  std::optional<BlockKind> kind;
  // A picture with text beside it goes on through the rules below and keeps its text.
  if (graphic && blank(rendered)) kind = block_kind::Other{"image"};
  if (!kind && style_id) kind = heading_by_style(*style_id, styles);
  // This comes after the heading test, so a numbered heading stays a heading. A numId of 0 says
  // that the paragraph has no numbering.
  if (!kind && num_id && *num_id != "0") {
    if (numbering_is_bullet(numbering, *num_id, ilvl)) {
      kind = block_kind::Bullet{ilvl};
    } else {
      kind = block_kind::Numbered{ilvl};
    }
  }
  // Covers paragraphs whose numbering comes from the style and not from their own properties. The
  // paragraph's own style name is looked at, not the styles it is based on.
  if (!kind && style_id) {
    const auto it = styles.paragraph.find(*style_id);
    if (it != styles.paragraph.end() && it->second.name.starts_with("list bullet")) kind = block_kind::Bullet{0};
    if (it != styles.paragraph.end() && it->second.name.starts_with("list number")) kind = block_kind::Numbered{0};
  }
  if (!kind && outline_level && *outline_level < 6) kind = block_kind::Heading{static_cast<std::uint8_t>(*outline_level + 1)};
  block.kind = kind.value_or(block_kind::Paragraph{});
  if (std::holds_alternative<block_kind::Heading>(block.kind)) {
    // When a heading is bold throughout, the markers say nothing about single words and are left
    // out. A heading with one bold word keeps them.
    if (all_bold(merged)) block.text = plain_trimmed(merged);
    return out;
  }
  if (!std::holds_alternative<block_kind::Paragraph>(block.kind)) return out;

  if (const auto marker = literal_marker(rendered)) {
    block.kind = marker->second ? BlockKind(block_kind::Bullet{0}) : BlockKind(block_kind::Numbered{0});
    out.marker = rendered.substr(0, marker->first);
    block.text = rendered.substr(marker->first);
    return out;
  }
  // A guess for headings made by hand. The text must be bold throughout and no longer than 150
  // characters, so that a long bold passage stays a paragraph.
  if (out.first_rpr && all_bold(merged) && utf8::char_count(rendered) <= 150) {
    std::optional<std::uint32_t> size;
    XmlTokens rpr{*out.first_rpr, 0};
    while (auto t = xml_next_token(rpr)) {
      if (t->kind != XmlTokenKind::Start || xml_local_name(t->name) != "sz") continue;
      const auto found = xml_val_attr(xml_attrs(t->attrs));
      if (const auto n = found ? parse_u32(found->second) : std::nullopt) {
        size = n;
        break;
      }
    }
    // Sizes are in half points. 28 is 14 points and gives level 3, 32 is 16 points and gives level
    // 2, and 40 is 20 points and gives level 1. A paragraph without a size of its own isn't
    // promoted.
    if (size && *size >= 28) {
      block.kind = block_kind::Heading{static_cast<std::uint8_t>(*size >= 40 ? 1 : *size >= 32 ? 2 : 3)};
      block.text = plain_trimmed(merged);
    }
  }
  return out;
}

namespace {

// Line spacing is a multiple of a single line, the other three are in points. An unset value means
// that the source says nothing about it, which differs from 0.
struct Spacing {
  std::optional<double> line, before, after, character;
};

// A value that isn't a finite number is treated like a missing one, so what was set before stays
// in force.
std::optional<double> number_attr(const std::unordered_map<std::string, std::string>& map, const char* local) {
  const auto it = map.find(local);
  if (it == map.end()) return std::nullopt;
  return finite_number_parse(it->second);
}

Spacing spacing_of(const std::optional<std::string>& ppr, const std::optional<std::string>& rpr) {
  Spacing s;
  // In paragraph properties the line value is in 240ths of a line and the distances are in
  // twentieths of a point: line="360" is 1.5 lines and before="240" is 12 points.
  if (const auto t = ppr ? xml_first_start(*ppr, "spacing") : std::nullopt) {
    const auto map = xml_attr_map(xml_attrs(t->attrs));
    if (auto v = number_attr(map, "line")) s.line = *v / 240;
    if (auto v = number_attr(map, "before")) s.before = *v / 20;
    if (auto v = number_attr(map, "after")) s.after = *v / 20;
  }
  // The element of the same name in run properties is a different one. Its val widens the gaps
  // between characters, in twentieths of a point.
  if (const auto t = rpr ? xml_first_start(*rpr, "spacing") : std::nullopt) {
    if (auto v = number_attr(xml_attr_map(xml_attrs(t->attrs)), "val")) s.character = *v / 20;
  }
  return s;
}

// Overwrites just the values that are given, so callers apply the weakest source first and the
// strongest last. An override flag, once set, stays set. The comma joins both assignments into one
// statement under the if.
void apply_spacing(const Spacing& s, Block& b, bool flags) {
  if (s.line) b.line_spacing = *s.line, b.line_override = b.line_override || flags;
  if (s.before) b.paragraph_before = *s.before, b.before_override = b.before_override || flags;
  if (s.after) b.paragraph_after = *s.after, b.after_override = b.after_override || flags;
  if (s.character) b.character_spacing = *s.character, b.character_override = b.character_override || flags;
}

void styles_read(std::string_view text, DocxStyles& styles) {
  // Stands when the text has no styles element, for instance when the package has no styles part.
  styles.prefix = "w:";
  XmlTokens tokens{text, 0};
  bool prefix_found = false;
  while (auto t = xml_next_token(tokens)) {
    if (t->kind != XmlTokenKind::Start) continue;
    const std::string_view local = xml_local_name(t->name);
    if (!prefix_found && local == "styles") {
      // The prefix keeps its colon: "w:styles" without its last six characters is "w:". Without a
      // prefix the result is empty.
      styles.prefix = std::string(t->name.substr(0, t->name.size() - local.size()));
      prefix_found = true;
    }
    if (local != "style" || t->self_closing) continue;
    const std::size_t end = xml_element_end(text, t->start);
    const std::string_view element = text.substr(t->start, end - t->start);
    std::optional<std::string> style_id, type;
    for (const auto& [name, value] : xml_attrs(t->attrs)) {
      const auto local_name = xml_local_name(name);
      if (local_name == "styleId") style_id = xml_unescape(value);
      if (local_name == "type") type = std::string(value);
    }
    // Character, table and numbering styles are left out. A style that names no type counts as a
    // paragraph style.
    if (!style_id || (type && *type != "paragraph")) continue;
    StyleInfo info;
    XmlTokens inner{element, t->end - t->start};
    while (auto u = xml_next_token(inner)) {
      if (u->kind != XmlTokenKind::Start) continue;
      const std::string_view l = xml_local_name(u->name);
      if (l == "name") {
        const auto v = val_of(u->attrs);
        // Names are kept in lower case because the heading and list rules compare them with
        // lower-case prefixes.
        info.name = v ? to_lower_full(*v) : std::string();
      } else if (l == "basedOn") {
        info.based_on = val_of(u->attrs);
      } else if (l == "outlineLvl") {
        const auto v = val_of(u->attrs);
        info.outline_level = v ? parse_u8(*v) : std::nullopt;
      }
    }
    // Just direct children count. A search at any depth could take the rPr inside pPr, which
    // formats the paragraph mark, for the style's own run properties.
    info.ppr = first_direct_child(element, "pPr");
    info.rpr = first_direct_child(element, "rPr");
    styles.paragraph[*style_id] = std::move(info);
  }
  // Document defaults.
  auto first_inner = [](std::string_view within, std::string_view local) -> std::optional<std::string> {
    const auto t = xml_first_start(within, local);
    if (!t) return std::nullopt;
    return std::string(within.substr(t->start, xml_element_end(within, *t) - t->start));
  };
  const auto defaults = first_inner(text, "docDefaults");
  if (!defaults) return;
  std::optional<std::string> ppr, rpr;
  if (auto p = first_inner(*defaults, "pPrDefault")) ppr = first_inner(*p, "pPr");
  if (auto r = first_inner(*defaults, "rPrDefault")) rpr = first_inner(*r, "rPr");
  // A temporary block carries the defaults through apply_spacing, so that values the part doesn't
  // give stay as they were. The flag is false because document defaults aren't overrides.
  Block b;
  b.line_spacing = styles.defaults.line_spacing;
  b.paragraph_before = styles.defaults.paragraph_before;
  b.paragraph_after = styles.defaults.paragraph_after;
  b.character_spacing = styles.defaults.character_spacing;
  apply_spacing(spacing_of(ppr, rpr), b, false);
  styles.defaults = {b.line_spacing, b.paragraph_before, b.paragraph_after, b.character_spacing};
}

void numbering_read(std::string_view text, DocxNumbering& numbering) {
  // The scan keeps the last definition, level and number seen, and an inner element is filed under
  // them. This relies on the order of the tokens: the outer start tag comes before the elements
  // inside it.
  std::optional<std::string> abstract, num;
  std::uint8_t level = 0;
  XmlTokens tokens{text, 0};
  while (auto t = xml_next_token(tokens)) {
    if (t->kind != XmlTokenKind::Start) continue;
    const std::string_view local = xml_local_name(t->name);
    const auto map = xml_attr_map(xml_attrs(t->attrs));
    auto get = [&](const char* name) -> std::optional<std::string> {
      const auto it = map.find(name);
      if (it == map.end()) return std::nullopt;
      return it->second;
    };
    if (local == "abstractNum") {
      abstract = get("abstractNumId");
    } else if (local == "lvl") {
      const auto v = get("ilvl");
      level = v ? parse_u8(*v).value_or(0) : 0;
    } else if (local == "numFmt") {
      // The first format given for a level stays. For the numbers below it is the other way round,
      // and a later entry replaces an earlier one.
      if (const auto v = get("val"); abstract && v) numbering.formats.try_emplace({*abstract, level}, *v);
    } else if (local == "num") {
      num = get("numId");
    } else if (local == "abstractNumId") {
      if (const auto v = get("val"); num && v) numbering.num_to_abstract[*num] = *v;
    }
  }
}

// The lines of the paragraphs of a fragment that lie in no other paragraph.
std::vector<std::string> paragraph_lines(std::string_view fragment, const DocxStyles& styles, const DocxNumbering& numbering) {
  std::vector<std::string> lines;
  XmlTokens tokens{fragment, 0};
  bool root = true;
  while (auto t = xml_next_token(tokens)) {
    if (t->kind != XmlTokenKind::Start) continue;
    // The first start tag is the fragment's own element, a cell or a content control, and is
    // passed over.
    const bool first = root;
    root = false;
    if (first || t->self_closing || xml_local_name(t->name) != "p") continue;
    const std::size_t end = xml_element_end(fragment, t->start);
    const SourceBlock p = docx_paragraph_read(fragment.substr(t->start, end - t->start), styles, numbering);
    // A marker that was split off is put back, because a line in a cell or content control has no
    // list kind that could stand for it.
    lines.push_back(p.marker.value_or("") + p.block.text);
    // Jumping past the paragraph keeps paragraphs nested inside it, such as those of a text box,
    // from giving lines of their own.
    tokens.offset = end;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// Finds section properties at any depth, since all sections but the last keep theirs inside a
// paragraph. They come in document order. The jump past the end leaves out the older copy that a
// tracked change keeps inside the element.
std::vector<XmlSpan> docx_sections(std::string_view main_text) {
  std::vector<XmlSpan> out;
  XmlTokens tokens{main_text, 0};
  while (auto t = xml_next_token(tokens)) {
    if (t->kind != XmlTokenKind::Start || xml_local_name(t->name) != "sectPr") continue;
    const std::size_t end = xml_element_end(main_text, *t);
    out.push_back({t->start, end});
    tokens.offset = end;
  }
  return out;
}

std::expected<DocxSource, std::string> docx_read(Package package) {
  DocxSource src;
  // The usual place, used when the package's relationships name no main document.
  src.main_part = "word/document.xml";
  if (const auto rels = package_part_text_opt(package, "_rels/.rels")) {
    for (const auto& r : rels_parse(*rels)) {
      if (r.rel_type.ends_with("/officeDocument")) {
        // From the package root: a leading "/" says nothing more.
        const std::string_view target = r.target;
        src.main_part = part_resolve_target("", target.starts_with('/') ? target.substr(1) : target);
        break;
      }
    }
  }
  // Without the main part there is nothing to read, so the error goes straight back to the caller.
  // Styles and numbering are optional.
  src.main_text = QIV_TRY(package_part_text(package, src.main_part));
  const auto main_rels = package_part_text_opt(package, rels_part_name(src.main_part));
  if (main_rels) {
    const auto rels = rels_parse(*main_rels);
    for (const auto& r : rels) {
      if (r.rel_type.ends_with("/styles")) {
        src.styles.part = part_resolve_target(src.main_part, r.target);
        break;
      }
    }
    for (const auto& r : rels) {
      if (r.rel_type.ends_with("/numbering")) {
        src.numbering.part = part_resolve_target(src.main_part, r.target);
        break;
      }
    }
  }
  if (src.styles.part) {
    if (auto text = package_part_text_opt(package, *src.styles.part)) src.styles.text = std::move(*text);
  }
  // Styles and numbering must be complete before the body is walked, because each paragraph is
  // classified with them.
  styles_read(src.styles.text, src.styles);
  if (src.numbering.part) src.numbering.text = package_part_text_opt(package, *src.numbering.part);
  if (src.numbering.text) numbering_read(*src.numbering.text, src.numbering);

  const std::string_view main = src.main_text;
  const auto body = xml_first_start(main, "body");
  if (!body) return std::unexpected("the document has no body");
  src.body_start = body->end;
  const std::size_t body_close = xml_element_end(main, *body);
  // Searches backwards from the end of the body element for its closing tag, so that body_end is
  // where that tag starts. For a self-closing body no such tag lies after body_start, and the
  // range becomes empty.
  const std::size_t last_close = body_close >= 2 ? main.rfind("</", body_close - 2) : std::string_view::npos;
  src.body_end = last_close == std::string_view::npos || last_close < src.body_start ? src.body_start : last_close;

  // The text is cut before the body's closing tag, so the walk ends there by itself.
  const std::string_view content = main.substr(0, src.body_end);
  XmlTokens tokens{content, src.body_start};
  std::size_t previous_end = src.body_start;
  while (auto t = xml_next_token(tokens)) {
    if (t->kind != XmlTokenKind::Start) continue;
    const std::size_t end = xml_element_end(content, *t);
    // Each child is skipped whole, so the loop meets direct children of the body and nothing below
    // them.
    tokens.offset = end;
    const std::string_view local = xml_local_name(t->name);
    const std::string_view element = content.substr(t->start, end - t->start);
    SourceBlock b;
    if (local == "p") {
      b = docx_paragraph_read(element, src.styles, src.numbering);
    } else if (local == "tbl") {
      b.block.kind = block_kind::Table{};
      b.ppr = first_direct_child(element, "tblPr");
      for (const auto row : direct_children(element, "tr")) {
        std::vector<std::string> cells;
        for (const auto cell : direct_children(row, "tc")) {
          // Paragraph text comes with emphasis markers. Parsing it and joining the runs again
          // removes them, so a bold "d" arrives as "**d**" and is stored as "d".
          cells.push_back(inline_runs_text(inline_runs_parse(join_lines(paragraph_lines(cell, src.styles, src.numbering)))));
        }
        b.block.rows.push_back(std::move(cells));
      }
    } else if (local == "sdt") {
      b.block.kind = block_kind::Other{"contents"};
      b.block.text = join_lines(paragraph_lines(element, src.styles, src.numbering));
    } else {
      // Other elements, such as bookmarks between paragraphs, make no block. As previous_end
      // doesn't move, their bytes fall into the gap of the next block.
      if (local == "sectPr") src.body_section = XmlSpan{t->start, end};
      continue;
    }
    // The index this block is about to get in the list, so it has to be set before the block is
    // added.
    b.block.source = src.blocks.size();
    b.gap = {previous_end, t->start};
    b.span = {t->start, end};
    previous_end = end;

    Block& layout = b.block;
    layout.line_spacing = src.styles.defaults.line_spacing;
    layout.paragraph_before = src.styles.defaults.paragraph_before;
    layout.paragraph_after = src.styles.defaults.paragraph_after;
    layout.character_spacing = src.styles.defaults.character_spacing;
    std::optional<std::string> style_id;
    if (b.ppr) {
      XmlTokens p{*b.ppr, 0};
      while (auto u = xml_next_token(p)) {
        if (u->kind != XmlTokenKind::Start || xml_local_name(u->name) != "pStyle") continue;
        if ((style_id = val_of(u->attrs))) break;
      }
    }
    std::vector<const StyleInfo*> chain;
    // Collects the style and its ancestors, nearest first. The limit of eight ends a chain that
    // leads back to itself.
    for (const std::string* id = style_id ? &*style_id : nullptr; id && chain.size() < 8;) {
      const auto it = src.styles.paragraph.find(*id);
      if (it == src.styles.paragraph.end()) break;
      chain.push_back(&it->second);
      id = it->second.based_on ? &*it->second.based_on : nullptr;
    }
    // Goes from the oldest ancestor to the paragraph's own style, so the nearer style wins. With a
    // default of 1, a style that says 360 and a paragraph that says 480, the line spacing ends at
    // 2.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) apply_spacing(spacing_of((*it)->ppr, (*it)->rpr), layout, true);
    apply_spacing(spacing_of(b.ppr, b.first_rpr), layout, true);
    src.blocks.push_back(std::move(b));
  }
  // The body's section properties have to remain its last child, so new content goes in front of
  // them.
  src.insert_at = src.body_section ? src.body_section->start : src.body_end;
  // The smaller value keeps the tail from starting after the insertion point when a block follows
  // the section properties.
  src.tail_start = src.blocks.empty() ? src.body_start : std::min(src.insert_at, src.blocks.back().span.end);
  src.package = std::move(package);
  return src;
}

Document docx_model_build(const DocxSource& source) {
  Document doc;
  for (const auto& b : source.blocks) doc.blocks.push_back(b.block);
  for (const auto& section : docx_sections(source.main_text)) {
    const std::string_view text = std::string_view(source.main_text).substr(section.start, section.end - section.start);
    SectionMargins m{1, 1, 1, 1};
    if (const auto t = xml_first_start(text, "pgMar")) {
      const auto map = xml_attr_map(xml_attrs(t->attrs));
      // Margins are in twentieths of a point, 1440 to the inch: 1800 gives 1.25. A side that is
      // missing or unreadable counts as one inch.
      auto side = [&](const char* name) { return number_attr(map, name).value_or(1440) / 1440; };
      m = {side("top"), side("right"), side("bottom"), side("left")};
    }
    doc.section_margins.push_back(m);
  }
  // Ensures at least one entry, which the first lookup in uniform relies on.
  if (doc.section_margins.empty()) doc.section_margins.push_back({1, 1, 1, 1});
  // Gives a margin for the whole document when the sections agree on that side to within 0.0001
  // inch, and nothing otherwise: 1 and 1.25 leave it unset.
  auto uniform = [&](double SectionMargins::*side) -> std::optional<double> {
    const double first = doc.section_margins.front().*side;
    for (const auto& s : doc.section_margins) {
      if (!(std::fabs(s.*side - first) < 0.0001)) return std::nullopt;
    }
    return first;
  };
  doc.margin_top = uniform(&SectionMargins::top);
  doc.margin_right = uniform(&SectionMargins::right);
  doc.margin_bottom = uniform(&SectionMargins::bottom);
  doc.margin_left = uniform(&SectionMargins::left);
  doc.line_spacing = source.styles.defaults.line_spacing;
  doc.paragraph_before = source.styles.defaults.paragraph_before;
  doc.paragraph_after = source.styles.defaults.paragraph_after;
  doc.character_spacing = source.styles.defaults.character_spacing;
  return doc;
}

}  // namespace qiv::files
