/*
 * Turns an edited document model back into the bytes of a Word package while keeping as much of
 * the source as it can. docx_edit reads the package, applies the edits to the model and calls
 * docx_write, which copies unchanged blocks straight from the main part's text and generates XML
 * for the others. Generating a list item can add definitions to the source's numbering, so that
 * part is stored after the body is finished. docx_format_create takes the same path over a package
 * made of template parts. The XML is edited as plain text, so a span holds only for the string it
 * was found in, and only until that string changes.
 */
#include <cmath>
#include <limits>

#include "qiv/core/utf8.hpp"
#include "qiv/files/edits.hpp"
#include "qiv/files/markdown.hpp"
#include "qiv/files/office/docx.hpp"
#include "qiv/files/office/package.hpp"

namespace qiv::files {

namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto p : pieces) out += p;
  return out;
}

// Text after the span moves by the difference in length, so other spans behind it no longer fit
// the result. Callers search again or work from the back.
std::string splice(std::string_view text, XmlSpan span, std::string_view replacement) {
  std::string out(text.substr(0, span.start));
  out += replacement;
  out += text.substr(span.end);
  return out;
}

std::string_view slice(std::string_view text, XmlSpan span) { return text.substr(span.start, span.end - span.start); }

// Passes over whatever comes before the first start tag, such as an XML declaration. A
// self-closing tag counts as a start tag too.
std::optional<XmlToken> first_start_tag(std::string_view text) {
  XmlTokens tokens{text, 0};
  while (auto t = xml_next_token(tokens)) {
    if (t->kind == XmlTokenKind::Start) return t;
  }
  return std::nullopt;
}

// The first element with that local name, at any depth; `skip_root` passes
// over the element the text starts with.
std::optional<XmlSpan> first_element(std::string_view text, std::string_view local, bool skip_root = false) {
  const auto root = skip_root ? first_start_tag(text) : std::nullopt;
  // The search begins behind the root's start tag, so a nested element with the root's own name
  // can still be found. The span runs to the end of the element, closing tag included, so splicing
  // over it replaces the element whole.
  const auto t = xml_first_start(text, local, root ? root->end : 0);
  if (!t) return std::nullopt;
  return XmlSpan{t->start, xml_element_end(text, *t)};
}

// Calls fn(local name, outer XML) for each element at the top of a fragment.
template <typename F>
void for_each_child(std::string_view fragment, F&& fn) {
  XmlTokens tokens{fragment, 0};
  while (auto t = xml_next_token(tokens)) {
    if (t->kind != XmlTokenKind::Start) continue;
    const std::size_t end = xml_element_end(fragment, *t);
    fn(xml_local_name(t->name), fragment.substr(t->start, end - t->start));
    // Jumping to the element's end keeps its descendants from being reported as if they were at
    // the top.
    tokens.offset = end;
  }
}

// "word/document.xml" with "styles.xml" gives "word/styles.xml"; a main part without a folder
// gives the bare file name.
std::string part_folder_name(std::string_view main_part, std::string_view file) {
  const std::size_t slash = main_part.rfind('/');
  if (slash == std::string_view::npos) return std::string(file);
  return std::string(main_part.substr(0, slash)) + "/" + std::string(file);
}

// The measures written here are whole numbers in the file, so fractions are rounded, halves away
// from zero: a character spacing of -0.125 times 20 is -2.5 and becomes "-3".
std::string number_text(double value) { return std::to_string(round_half_away(value)); }

// The comparison is exact and the callers ask in lower case, so a style is found only if its
// stored name has that form. The id comes back escaped, ready to go into an attribute; of several
// styles with one name, the first in the map's order wins.
std::optional<std::string> style_id_named(const DocxStyles& styles, std::string_view name) {
  for (const auto& [id, info] : styles.paragraph) {
    if (info.name == name) return xml_escape(id);
  }
  return std::nullopt;
}

}  // namespace

// Writes the levels from `first` up to but not including `end`; `prefix` carries its colon.
// Formats and bullets repeat every three levels: level 4 of a numbered list takes 4 % 3 = 1, so
// lowerLetter, with the text "%5." and a left indent of 720 * 5 = 3600.
std::string numbering_levels_xml(bool numbered, std::string_view prefix, unsigned first, unsigned end) {
  static constexpr std::string_view kNumberFormats[] = {"decimal", "lowerLetter", "lowerRoman"};
  static constexpr std::string_view kBullets[] = {"\u2022", "\u25E6", "\u25AA"};
  const std::string p(prefix);
  std::string out;
  for (unsigned a = first; a < end; ++a) {
    const std::string format(numbered ? kNumberFormats[a % 3] : "bullet");
    // The "%" placeholder counts levels from one while ilvl counts from zero, hence a + 1.
    const std::string text = numbered ? "%" + std::to_string(a + 1) + "." : std::string(kBullets[a % 3]);
    out += "<" + p + "lvl " + p + "ilvl=\"" + std::to_string(a) + "\"><" + p + "start " + p + "val=\"1\"/><" + p +
           "numFmt " + p + "val=\"" + format + "\"/><" + p + "lvlText " + p + "val=\"" + text + "\"/><" + p + "lvlJc " +
           p + "val=\"left\"/><" + p + "pPr><" + p + "ind " + p + "left=\"" + std::to_string(720 * (a + 1)) + "\" " + p +
           "hanging=\"360\"/></" + p + "pPr></" + p + "lvl>";
  }
  return out;
}

// Ids are ranked as numbers because the map sorts them as strings, which puts "10" before "2". An
// id that is no number gets the highest rank and so loses to an ordinary one. `best` is the
// candidate to beat, and comes back as it was if nothing accepted ranks lower.
std::optional<std::string> lowest_num_id(const std::map<std::string, std::string>& instances,
                                         const std::function<bool(const std::string&)>& accept,
                                         std::optional<std::string> best) {
  auto rank = [](const std::string& id) -> std::uint64_t { return parse_u32(id).value_or(4'294'967'295u); };
  for (const auto& entry : instances) {
    const std::string& id = entry.first;
    if (!accept(id)) continue;
    if (!best || rank(id) < rank(*best)) best = id;
  }
  return best;
}

// Casting a double outside the range of int64 is undefined, so both ends are clamped first, which
// takes care of the infinities too. The upper test is >= because 2^63 is a double but one more
// than the largest int64; -2^63 itself fits, so the lower test is a plain <.
std::int64_t round_half_away(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::string xml_element_prefix(std::string_view text, std::string_view local) { return element_prefix(text, local, "w:"); }

// Rewrites just the element's own start tag and copies its content as it is. Text without a start
// tag comes back unchanged.
std::string xml_set_attribute(std::string_view element, std::string_view name, std::string_view value) {
  const auto tag = first_start_tag(element);
  if (!tag) return std::string(element);
  const XmlSpan span{tag->start, tag->end};
  return splice(element, span, set_tag_attribute(slice(element, span), name, value));
}

// Looks for the attribute under any prefix first, so an existing one is overwritten instead of
// getting a second one beside it. `prefix` matters only when the attribute has to be added.
std::string xml_set_attribute_local(std::string_view element, std::string_view prefix, std::string_view local,
                                    std::string_view value) {
  if (const auto tag = first_start_tag(element)) {
    for (const auto& attribute : xml_attrs(tag->attrs)) {
      if (xml_local_name(attribute.first) == local) return xml_set_attribute(element, attribute.first, value);
    }
  }
  return xml_set_attribute(element, std::string(prefix) + std::string(local), value);
}

// Expects one whole element, perhaps with white space after it, and returns a copy with `inner` as
// the last content. A self-closing element is opened up: <w:pPr/> with <w:keepNext/> becomes
// <w:pPr><w:keepNext/></w:pPr>, and the trailing white space stays behind it.
std::string xml_append_child(std::string_view element, std::string_view inner) {
  std::size_t content_end = element.size();
  while (content_end > 0 && (element[content_end - 1] == ' ' || element[content_end - 1] == '\t' ||
                             element[content_end - 1] == '\n' || element[content_end - 1] == '\r')) {
    --content_end;
  }
  const std::string_view body = element.substr(0, content_end);
  if (body.ends_with("/>")) {
    const auto tag = first_start_tag(element);
    const std::string name = tag ? std::string(tag->name) : std::string();
    return std::string(body.substr(0, body.size() - 2)) + ">" + std::string(inner) + "</" + name + ">" +
           std::string(element.substr(content_end));
  }
  // In a whole element the last "</" begins its own closing tag, so `inner` lands after the
  // existing children.
  const std::size_t close = element.rfind("</");
  if (close == std::string_view::npos) return std::string(element);
  return std::string(element.substr(0, close)) + std::string(inner) + std::string(element.substr(close));
}

// Adds an abstract definition and a num that uses it, and returns the num's id. Each call makes a
// new pair, which is what lets a numbered list start again at 1. Only the text and maps in memory
// change here; the `changed` flag tells docx_numbering_store to put them into the package.
std::optional<std::string> docx_numbering_write(DocxNumbering& numbering, bool numbered) {
  if (!numbering.text) {
    numbering.text = cat({kDeclaration, "<w:numbering xmlns:w=\"", kWordNs, "\"></w:numbering>"});
  }
  std::string& text = *numbering.text;
  // Every abstract definition of the text counts, whether a num uses it or
  // it has a format, so a new one never repeats an id.
  std::optional<std::uint64_t> largest_abstract;
  XmlTokens tokens{text, 0};
  while (auto t = xml_next_token(tokens)) {
    if (t->kind != XmlTokenKind::Start || xml_local_name(t->name) != "abstractNum") continue;
    for (const auto& [name, raw] : xml_attrs(t->attrs)) {
      if (xml_local_name(name) != "abstractNumId") continue;
      // The optional tells "no id at all" from "the largest id is 0". Ids that are not numbers
      // cannot clash with the new one and are passed over.
      if (const auto n = parse_u32(raw)) largest_abstract = std::max<std::uint64_t>(largest_abstract.value_or(0), *n);
    }
  }
  std::optional<std::uint64_t> largest_num;
  for (const auto& entry : numbering.num_to_abstract) {
    if (const auto n = parse_u32(entry.first)) largest_num = std::max<std::uint64_t>(largest_num.value_or(0), *n);
  }
  // Abstract ids may start at 0, but num ids start at 1 because a numId of 0 means "no numbering"
  // in Word's format. With abstract ids 0 and 3 present the new one is 4. The 64-bit values keep
  // the + 1 from wrapping after the largest 32-bit id.
  const std::string a = std::to_string(largest_abstract ? *largest_abstract + 1 : 0);
  const std::string n = std::to_string(largest_num ? *largest_num + 1 : 1);
  const std::string definition = "<w:abstractNum w:abstractNumId=\"" + a +
                                 "\"><w:multiLevelType w:val=\"hybridMultilevel\"/>" +
                                 numbering_levels_xml(numbered, "w:") + "</w:abstractNum>";
  // The schema wants all abstract definitions ahead of the first num, so the new one goes in
  // there, or before the closing tag if there is no num yet. The space in the search text keeps
  // "<w:numbering" and "<w:numFmt" from matching.
  std::size_t at = text.find("<w:num ");
  if (at == std::string::npos) at = text.rfind("</w:numbering>");
  // A text with neither place to insert, for instance one that uses another prefix, yields no id,
  // and docx_block_xml then writes the item without list properties.
  if (at == std::string::npos) return std::nullopt;
  text.insert(at, definition);
  auto with_instance =
      xml_insert_before_close(text, "w:numbering", "<w:num w:numId=\"" + n + "\"><w:abstractNumId w:val=\"" + a + "\"/></w:num>");
  if (!with_instance) return std::nullopt;
  text = std::move(*with_instance);
  // The maps are kept in step with the text: the next call takes its largest num id from
  // num_to_abstract, and the search for a bullet list asks for the format of level 0.
  numbering.num_to_abstract[n] = a;
  numbering.formats[{a, 0}] = numbered ? "decimal" : "bullet";
  numbering.changed = true;
  return n;
}

namespace {

// A relationship from the main part to a new part, and its content type.
void link_new_part(Package& package, std::string_view main_part, std::string_view part, std::string_view rel_type,
                   std::string_view content_type, bool declared_rels, bool store_always) {
  const std::string rels_name = rels_part_name(main_part);
  // A main part that had no relationships starts from an empty root; `declared_rels` decides
  // whether that new text opens with an XML declaration.
  std::string rels = package_part_text_opt(package, rels_name)
                         .value_or(cat({declared_rels ? kDeclaration : "", "<Relationships xmlns=\"", kPackageRelNs,
                                        "\"></Relationships>"}));
  // A relationship's target is resolved against the folder of the main part, and the callers name
  // the new part in that same folder, so the file name alone is enough: "word/styles.xml" becomes
  // "styles.xml".
  const std::size_t slash = part.rfind('/');
  const std::string target = xml_escape(slash == std::string_view::npos ? part : part.substr(slash + 1));
  const std::string element =
      cat({"<Relationship Id=\"", rels_next_id(rels), "\" Type=\"", kRelNs, rel_type, "\" Target=\"", target, "\"/>"});
  if (auto inserted = xml_insert_before_close(rels, "Relationships", element)) {
    package_part_put(package, rels_name, std::move(*inserted));
  } else if (store_always) {
    package_part_put(package, rels_name, std::move(rels));
  }
  if (auto types = package_part_text_opt(package, "[Content_Types].xml")) {
    package_part_put(package, "[Content_Types].xml", content_types_add_override(*types, part, content_type));
  }
}

}  // namespace

// Does nothing unless docx_numbering_write added a list, so an untouched numbering part keeps its
// bytes.
void docx_numbering_store(DocxSource& source) {
  DocxNumbering& numbering = source.numbering;
  if (!numbering.changed || !numbering.text) return;
  // A part that had no name is linked first and then remembered, so a later call stores the text
  // without adding a second relationship.
  if (!numbering.part) {
    const std::string name = part_folder_name(source.main_part, "numbering.xml");
    link_new_part(source.package, source.main_part, name, "/numbering",
                  "application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml", true, false);
    numbering.part = name;
  }
  package_part_put(source.package, *numbering.part, *numbering.text);
  numbering.changed = false;
}

// The request only says which settings were asked for; the values come from the model, so the
// edits have to be applied to it before this runs. Settings that were not asked for stay as the
// styles part has them, and if none was, the part is not written at all.
void docx_defaults_write(DocxStyles& styles, const LayoutRequest& request, const Document& model, Package& package,
                         std::string_view main_part) {
  const bool paragraph = request.line_spacing || request.paragraph_before || request.paragraph_after;
  if (!paragraph && !request.character_spacing) return;
  const bool had_name = styles.part.has_value();
  const std::string name = had_name ? *styles.part : part_folder_name(main_part, "styles.xml");
  // A document without styles text gets an empty root under "w:", and the prefix is set to match
  // because the elements added below are named with it.
  if (styles.text.empty()) {
    styles.text = cat({kDeclaration, "<w:styles xmlns:w=\"", kWordNs, "\"></w:styles>"});
    styles.prefix = "w:";
  }
  const std::string p = styles.prefix;
  auto found = first_element(styles.text, "docDefaults");
  if (!found) {
    auto inserted = xml_insert_before_close(styles.text, p + "styles", "<" + p + "docDefaults></" + p + "docDefaults>");
    if (inserted) styles.text = std::move(*inserted);
    found = first_element(styles.text, "docDefaults");
    if (!found) return;
  }
  // The edits go into a copy of the defaults. `found` is used again to splice the copy back, so
  // styles.text must not change in between.
  std::string d(slice(styles.text, *found));

  // The element of that local name inside `outer` (its root passed over),
  // appended from `fresh` when there is none; `fn` changes it in place.
  // New children go last and new attributes at the end of the tag, not
  // where the schema orders them: kept so on purpose, LibreOffice reads
  // them there, and nothing else of the part moves.
  auto edit_child = [](std::string& outer, std::string_view local, const std::string& fresh, auto&& fn) {
    auto at = first_element(outer, local, true);
    if (!at) {
      outer = xml_append_child(outer, fresh);
      at = first_element(outer, local, true);
      if (!at) return;
    }
    std::string inner(slice(outer, *at));
    fn(inner);
    outer = splice(outer, *at, inner);
  };
  if (paragraph) {
    // The calls nest: the inner one edits pPr within the string of pPrDefault, and each level is
    // spliced into the one around it when its function returns. Distances are written in
    // twentieths of a point, so 8 points become 160; line spacing is in 240ths of a line, so 1.15
    // becomes 276.
    edit_child(d, "pPrDefault", "<" + p + "pPrDefault><" + p + "pPr/></" + p + "pPrDefault>", [&](std::string& pd) {
      edit_child(pd, "pPr", "<" + p + "pPr/>", [&](std::string& ppr) {
        const auto tag = first_start_tag(ppr);
        const std::string_view qname = tag ? tag->name : std::string_view();
        // Takes the prefix from the tag actually found, as it may differ from the one of the root:
        // "w:pPr" gives "w:", and a bare "pPr" gives an empty prefix.
        const std::string q = qname.ends_with("pPr") ? std::string(qname.substr(0, qname.size() - 3)) : "w:";
        const auto at = first_element(ppr, "spacing", true);
        std::string spacing = at ? std::string(slice(ppr, *at)) : "<" + q + "spacing/>";
        if (request.paragraph_before) spacing = xml_set_attribute_local(spacing, q, "before", number_text(model.paragraph_before * 20));
        if (request.paragraph_after) spacing = xml_set_attribute_local(spacing, q, "after", number_text(model.paragraph_after * 20));
        if (request.line_spacing) {
          spacing = xml_set_attribute_local(spacing, q, "line", number_text(model.line_spacing * 240));
          // Without this, a lineRule of "exact" or "atLeast" left from before would make `line` a
          // height in twentieths of a point, and 276 would mean 13.8 points instead of 1.15 lines.
          spacing = xml_set_attribute_local(spacing, q, "lineRule", "auto");
        }
        ppr = at ? splice(ppr, *at, spacing) : xml_append_child(ppr, spacing);
      });
    });
  }
  if (request.character_spacing) {
    // Among run properties, spacing means the extra room between characters, in twentieths of a
    // point: 0.5 becomes 10.
    const std::string value = number_text(model.character_spacing * 20);
    edit_child(d, "rPrDefault", "<" + p + "rPrDefault><" + p + "rPr/></" + p + "rPrDefault>", [&](std::string& rd) {
      edit_child(rd, "rPr", "<" + p + "rPr/>", [&](std::string& rpr) {
        if (const auto at = first_element(rpr, "spacing", true)) {
          rpr = splice(rpr, *at, xml_set_attribute(slice(rpr, *at), p + "val", value));
        } else {
          rpr = xml_append_child(rpr, "<" + p + "spacing " + p + "val=\"" + value + "\"/>");
        }
      });
    });
  }
  styles.text = splice(styles.text, *found, d);
  // LibreOffice takes the document defaults only through the default
  // paragraph style: a part holding the defaults alone would show none.
  if (!first_element(styles.text, "style")) {
    const std::string normal = "<" + p + "style " + p + "type=\"paragraph\" " + p + "default=\"1\" " + p +
                               "styleId=\"Normal\"><" + p + "name " + p + "val=\"Normal\"/></" + p + "style>";
    if (auto with_normal = xml_insert_before_close(styles.text, p + "styles", normal)) styles.text = std::move(*with_normal);
  }
  package_part_put(package, name, styles.text);
  // A styles part that already had a name keeps the relationship it has; only a new one is linked
  // and given a content type.
  if (!had_name) {
    link_new_part(package, main_part, name, "/styles",
                  "application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml", false, true);
    styles.part = name;
  }
}

namespace {

// The runs' XML, each run's own emphasis added to the template's.
std::string runs_xml(std::string_view prefix, const std::vector<InlineRun>& runs, std::string_view rpr_template) {
  const std::string p(prefix);
  bool template_bold = false, template_italic = false;
  // The schema orders run properties: rStyle and rFonts, then b and i, then the rest. The template
  // is split in two so that the emphasis can go between: a size followed by fonts, with a bold
  // run, comes out as fonts, b, size. `rpr_template` is the content of an rPr, without the element
  // around it.
  std::string group_a, group_b;
  for_each_child(rpr_template, [&](std::string_view local, std::string_view outer) {
    if (local == "b") {
      template_bold = true;
    } else if (local == "i") {
      template_italic = true;
    } else if (local == "rStyle" || local == "rFonts") {
      group_a += outer;
    } else {
      group_b += outer;
    }
  });
  std::string out;
  for (const auto& run : runs) {
    std::string props = group_a;
    if (run.bold || template_bold) props += "<" + p + "b/>";
    if (run.italic || template_italic) props += "<" + p + "i/>";
    props += group_b;
    out += "<" + p + "r>";
    if (!props.empty()) out += "<" + p + "rPr>" + props + "</" + p + "rPr>";
    // Text is gathered until a tab or line break, which need elements of their own: "a\tb" gives a
    // t, a tab and another t. Going byte by byte does not harm UTF-8, since neither character
    // occurs inside a longer sequence. xml:space="preserve" keeps spaces at the ends of each
    // piece.
    std::string pending;
    auto flush = [&] {
      if (pending.empty()) return;
      out += "<" + p + "t xml:space=\"preserve\">" + xml_escape(pending) + "</" + p + "t>";
      pending.clear();
    };
    for (char c : run.text) {
      if (c == '\t') {
        flush();
        out += "<" + p + "tab/>";
      } else if (c == '\n') {
        flush();
        out += "<" + p + "br/>";
      } else {
        pending += c;
      }
    }
    flush();
    out += "</" + p + "r>";
  }
  return out;
}

// A table cell holds plain text: the reader takes emphasis out of cells,
// so a "*" a person typed there is a character, not a mark.
std::vector<InlineRun> plain_runs(const std::string& text) {
  // No runs for empty text still leaves an empty paragraph in the cell, and a cell must hold one.
  if (text.empty()) return {};
  return {InlineRun{text, false, false}};
}

}  // namespace

// Marks in the text become bold and italic runs here; table cells go to runs_xml directly, so
// theirs stay characters.
std::string docx_runs_xml(std::string_view prefix, std::string_view text, std::string_view rpr_template) {
  return runs_xml(prefix, inline_runs_parse(text), rpr_template);
}

// Generates one block. `ppr` is the source's property element, put in verbatim when given (for a
// table it takes the place of tblPr), and `first_rpr` is the first run's rPr, the template for the
// new runs. `source` is not const because a list item may add numbering and remember its id there;
// main_text has to stay untouched, as docx_write holds views into it.
std::string docx_block_xml(const Block& block, const std::optional<std::string>& ppr,
                           const std::optional<std::string>& first_rpr, const std::vector<Block>& blocks,
                           std::size_t index, DocxSource& source) {
  const std::string p = source.styles.prefix;
  const DocxStyles& styles = source.styles;
  const bool heading = std::holds_alternative<block_kind::Heading>(block.kind);
  std::string t;
  if (first_rpr) {
    const std::string_view rpr = *first_rpr;
    // A heading keeps everything inside the first run's rPr. Other kinds lose bold and italic,
    // since their emphasis comes from the text: otherwise a paragraph that merely began with a
    // bold word would turn bold throughout.
    if (heading) {
      const auto tag = first_start_tag(rpr);
      const std::size_t close = rpr.rfind("</");
      // A self-closing rPr has no content, so the template stays empty.
      if (!(rpr.ends_with("/>") && rpr.find("</") == std::string_view::npos) && tag && close != std::string_view::npos &&
          close >= tag->end) {
        t = std::string(rpr.substr(tag->end, close - tag->end));
      }
    } else {
      const auto tag = first_start_tag(rpr);
      const bool lone = tag && tag->self_closing && tag->end == rpr.size();
      const std::size_t close = rpr.rfind("</");
      if (!lone && tag && close != std::string_view::npos && close >= tag->end) {
        for_each_child(rpr.substr(tag->end, close - tag->end), [&](std::string_view local, std::string_view outer) {
          if (local != "b" && local != "i" && local != "bCs" && local != "iCs" && local != "rPrChange") t += outer;
        });
      }
    }
  }
  if (std::holds_alternative<block_kind::Other>(block.kind)) return {};
  if (std::holds_alternative<block_kind::Table>(block.kind)) {
    // Starting at 1 keeps the division below from meeting zero when there are no rows or only
    // empty ones. The widest row sets the count, and shorter rows are filled up with empty cells.
    // Three columns get 9000 / 3 = 3000 twentieths of a point each.
    std::size_t columns = 1;
    for (const auto& row : block.rows) columns = std::max(columns, row.size());
    const std::string width = std::to_string(9000 / columns);
    std::string out = "<" + p + "tbl>";
    if (ppr) {
      out += *ppr;
    } else {
      out += "<" + p + "tblPr>";
      if (const auto id = style_id_named(styles, "table grid")) out += "<" + p + "tblStyle " + p + "val=\"" + *id + "\"/>";
      // A width of type "pct" counts in fiftieths of a percent, so 5000 is the full width. The
      // borders are written out as well, so the table has lines without relying on a style; their
      // size is in eighths of a point, so 4 is half a point.
      out += "<" + p + "tblW " + p + "w=\"5000\" " + p + "type=\"pct\"/><" + p + "tblBorders>";
      for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
        out += "<" + p + side + " " + p + "val=\"single\" " + p + "sz=\"4\" " + p + "space=\"0\" " + p + "color=\"auto\"/>";
      }
      out += "</" + p + "tblBorders></" + p + "tblPr>";
    }
    out += "<" + p + "tblGrid>";
    for (std::size_t c = 0; c < columns; ++c) out += "<" + p + "gridCol " + p + "w=\"" + width + "\"/>";
    out += "</" + p + "tblGrid>";
    for (std::size_t r = 0; r < block.rows.size(); ++r) {
      // The first row is written as a header in bold. Adding b at the end of the template is fine,
      // because runs_xml puts it into its proper place.
      const std::string cell_template = r == 0 ? t + "<" + p + "b/>" : t;
      out += "<" + p + "tr>";
      for (std::size_t c = 0; c < columns; ++c) {
        const std::string text = c < block.rows[r].size() ? block.rows[r][c] : std::string();
        out += "<" + p + "tc><" + p + "tcPr><" + p + "tcW " + p + "w=\"" + width + "\" " + p + "type=\"dxa\"/></" + p +
               "tcPr><" + p + "p>" + runs_xml(p, plain_runs(text), cell_template) + "</" + p + "p></" + p + "tc>";
      }
      out += "</" + p + "tr>";
    }
    return out + "</" + p + "tbl>";
  }
  std::string props;
  if (ppr) {
    props = *ppr;
  } else if (const auto* h = std::get_if<block_kind::Heading>(&block.kind)) {
    // A heading takes the style of its level, and level 1 may fall back to the title style. If the
    // document has neither, the look and the outline level are written directly, so the paragraph
    // still counts as a heading.
    auto id = style_id_named(styles, "heading " + std::to_string(h->level));
    if (!id && h->level == 1) id = style_id_named(styles, "title");
    if (id) {
      props = "<" + p + "pPr><" + p + "pStyle " + p + "val=\"" + *id + "\"/></" + p + "pPr>";
    } else {
      // Outline levels count from zero, so a level 1 heading gets "0".
      const auto outline = static_cast<std::uint8_t>(h->level - 1);
      props = "<" + p + "pPr><" + p + "outlineLvl " + p + "val=\"" + std::to_string(outline) + "\"/></" + p + "pPr>";
      // Sizes are in half points: 32 is 16 points.
      const int size = h->level == 1 ? 32 : h->level == 2 ? 28 : h->level == 3 ? 24 : 22;
      t += "<" + p + "b/><" + p + "sz " + p + "val=\"" + std::to_string(size) + "\"/>";
    }
  } else if (std::holds_alternative<block_kind::Bullet>(block.kind) || std::holds_alternative<block_kind::Numbered>(block.kind)) {
    DocxNumbering& numbering = source.numbering;
    std::optional<std::string> num_id;
    std::uint8_t level = 0;
    if (const auto* n = std::get_if<block_kind::Numbered>(&block.kind)) {
      level = n->level;
      // A numbered block right after another one, at whatever level, goes on with the same list if
      // an id is at hand. After any other block, or at the start, it gets a new list and counts
      // from 1: two items, a paragraph and a third item make two lists.
      const bool continues = index > 0 && std::holds_alternative<block_kind::Numbered>(blocks[index - 1].kind);
      if (!continues || !numbering.numbered_num_id) numbering.numbered_num_id = docx_numbering_write(numbering, true);
      num_id = numbering.numbered_num_id;
    } else {
      level = std::get<block_kind::Bullet>(block.kind).level;
      // Bullets have no count to restart, so all that are written here share one list: the
      // document's bullet list with the lowest id, or a new one if it has none. The id is kept for
      // the bullets that follow.
      if (!numbering.bullet_num_id) {
        numbering.bullet_num_id = lowest_num_id(
            numbering.num_to_abstract, [&](const std::string& id) { return numbering_is_bullet(numbering, id, 0); });
        if (!numbering.bullet_num_id) numbering.bullet_num_id = docx_numbering_write(numbering, false);
      }
      num_id = numbering.bullet_num_id;
    }
    std::string q;
    // pStyle has to come before numPr in the properties; without such a style the item carries its
    // list properties alone.
    if (const auto id = style_id_named(styles, "list paragraph")) q = "<" + p + "pStyle " + p + "val=\"" + *id + "\"/>";
    props = "<" + p + "pPr>" + q;
    if (num_id) {
      props += "<" + p + "numPr><" + p + "ilvl " + p + "val=\"" + std::to_string(level) + "\"/><" + p + "numId " + p +
               "val=\"" + *num_id + "\"/></" + p + "numPr>";
    }
    props += "</" + p + "pPr>";
  }
  return "<" + p + "p>" + props + docx_runs_xml(p, block.text, t) + "</" + p + "p>";
}

namespace {

// A paragraph whose kind changed drops its properties, but a section break
// among them ends a section of the document: it goes into the new
// paragraph's properties, so the sections and their page setup stay.
std::string with_section_break(std::string xml, const std::optional<std::string>& source_ppr, const std::string& p) {
  const auto section = source_ppr ? first_element(*source_ppr, "sectPr", true) : std::nullopt;
  // Only a paragraph has properties to hold the break, so a table or an empty result comes back as
  // it is.
  if (!section || !xml.starts_with("<" + p + "p>")) return xml;
  const std::string_view text = slice(*source_ppr, *section);
  // The length of the opening tag: with "w:" it is 2 + 3 = 5, as in "<w:p>". The comparison below
  // takes 2 + 5 = 7 characters, the length of "<w:pPr>".
  const std::size_t open = p.size() + 3;
  if (xml.compare(open, p.size() + 5, "<" + p + "pPr>") == 0) {
    // The new paragraph may have its own style or numbering; the break is added behind them, where
    // the schema has it.
    const auto ppr = first_element(xml, "pPr", true);
    return splice(xml, *ppr, xml_append_child(slice(xml, *ppr), text));
  }
  xml.insert(open, "<" + p + "pPr>" + std::string(text) + "</" + p + "pPr>");
  return xml;
}

// Sets the requested margins in each section's pgMar, and leaves the text alone if none was
// requested.
void margins_write(std::string& main, const LayoutRequest& request) {
  if (!request.margin_top && !request.margin_right && !request.margin_bottom && !request.margin_left &&
      !request.section_margins) {
    return;
  }
  // Margins live in a section's properties, so a document without any gets an empty section at the
  // end of the body.
  if (docx_sections(main).empty()) {
    const std::string q = xml_element_prefix(main, "document");
    if (auto inserted = xml_insert_before_close(main, q + "body", "<" + q + "sectPr/>")) main = std::move(*inserted);
  }
  // Searched again because the insertion above may have changed the text. The list of margins per
  // section counts only if it has one entry for each section; otherwise the single margins go to
  // all of them.
  const auto sections = docx_sections(main);
  const bool per_section = request.section_margins && request.section_margins->size() == sections.size();
  // Back to front, so that a section that grows leaves the spans of those before it valid.
  for (std::size_t k = sections.size(); k-- > 0;) {
    std::string x(slice(main, sections[k]));
    const std::string q = xml_element_prefix(x, "sectPr");
    const auto found = first_element(x, "pgMar", true);
    // An existing pgMar is edited rather than replaced, which keeps its header, footer and gutter
    // distances and any side that was not requested.
    std::string m = found ? std::string(slice(x, *found)) : "<" + q + "pgMar/>";
    const std::array<std::optional<double>, 4> sides =
        per_section ? std::array<std::optional<double>, 4>{(*request.section_margins)[k].top, (*request.section_margins)[k].right,
                                                           (*request.section_margins)[k].bottom, (*request.section_margins)[k].left}
                    : std::array<std::optional<double>, 4>{request.margin_top, request.margin_right, request.margin_bottom,
                                                           request.margin_left};
    static constexpr std::string_view kSides[] = {"top", "right", "bottom", "left"};
    for (std::size_t s = 0; s < 4; ++s) {
      // From inches to twentieths of a point: 0.75 becomes 1080.
      if (sides[s]) m = xml_set_attribute_local(m, q, kSides[s], number_text(*sides[s] * 1440));
    }
    if (found) {
      x = splice(x, *found, m);
    } else if (x.ends_with("/>")) {
      // An empty section such as <w:sectPr/> has to be opened to take the margins, and closes
      // again under its own tag name.
      const auto tag = first_start_tag(x);
      x = x.substr(0, x.size() - 2) + ">" + m + "</" + std::string(tag ? tag->name : std::string_view()) + ">";
    } else {
      const std::size_t close = x.rfind("</");
      if (close != std::string::npos) x.insert(close, m);
    }
    main = splice(main, sections[k], x);
  }
}

}  // namespace

// Rebuilds the body in the order of the model's blocks, between the source's own text before and
// after it, then updates the other parts. The source is taken by value because its package, styles
// and numbering change on the way.
std::expected<std::string, std::string> docx_write(DocxSource source, const Document& model, const LayoutRequest& request) {
  // `s` and `from` point into `source`, so its main text and blocks must stay as they are until
  // the new main part is put together.
  const std::string_view s = source.main_text;
  const std::vector<SourceBlock>& from = source.blocks;
  std::string body;
  // A gap is source text that belongs to no block. Each one is written exactly once, even if the
  // block behind it was deleted or moved.
  std::vector<bool> gap_written(from.size(), false);
  for (std::size_t i = 0; i < model.blocks.size(); ++i) {
    const Block& block = model.blocks[i];
    // A block without a valid source index is new, so there are no properties to take over.
    if (!block.source || *block.source >= from.size()) {
      body += docx_block_xml(block, std::nullopt, std::nullopt, model.blocks, i, source);
      continue;
    }
    const std::size_t n = *block.source;
    // Writes all gaps up to this block's own that are still due. If block 1 of three was deleted,
    // block 2 brings gaps 1 and 2; if block 2 was moved to the front, it brings gaps 0 to 2 and
    // the others add none.
    for (std::size_t k = 0; k <= n; ++k) {
      if (gap_written[k]) continue;
      gap_written[k] = true;
      body += slice(s, from[k].gap);
    }
    const SourceBlock& original = from[n];
    // An untouched block is copied as it stands, so formatting that the model does not hold
    // survives.
    if (block_eq(block, original.block)) {
      body += slice(s, original.span);
      continue;
    }
    const bool same_kind = block.kind == original.block.kind;
    // QIV writes no element of kind Other (contents, images): one whose text
    // an edit touched (a find-and-replace meeting a table of contents) stays
    // as the file had it.
    if (same_kind && std::holds_alternative<block_kind::Other>(block.kind)) {
      body += slice(s, original.span);
      continue;
    }
    if (same_kind && original.marker) {
      // The marker was typed as text: the item goes back as the paragraph
      // it was, its marker in front, and gets no numbering on top of it.
      Block marked = block;
      marked.kind = block_kind::Paragraph{};
      marked.text = *original.marker + block.text;
      body += docx_block_xml(marked, original.ppr, original.first_rpr, model.blocks, i, source);
    } else if (same_kind) {
      body += docx_block_xml(block, original.ppr, original.first_rpr, model.blocks, i, source);
    } else {
      body += with_section_break(docx_block_xml(block, std::nullopt, original.first_rpr, model.blocks, i, source),
                                 original.ppr, source.styles.prefix);
    }
  }
  // Gaps that no remaining block reached, such as those near deleted blocks at the end, are still
  // written.
  for (std::size_t k = 0; k < from.size(); ++k) {
    if (!gap_written[k]) body += slice(s, from[k].gap);
  }
  // The comparison also keeps the unsigned subtraction from wrapping. The body's own section
  // properties follow last, because the schema wants them as the final child of the body, behind
  // any new blocks.
  if (source.insert_at > source.tail_start) body += s.substr(source.tail_start, source.insert_at - source.tail_start);
  if (source.body_section) body += slice(s, *source.body_section);
  std::string main(s.substr(0, source.body_start));
  main += body;
  main += s.substr(source.body_end);

  // Margins are set while `main` is still at hand, before it is moved into the package. Numbering
  // is stored after the body, as generating the list items is what fills it.
  margins_write(main, request);
  package_part_put(source.package, source.main_part, std::move(main));
  docx_defaults_write(source.styles, request, model, source.package, source.main_part);
  docx_numbering_store(source);
  return package_write(source.package);
}

// The parts of an empty document, built on the first call and then shared. Relationship targets,
// content type overrides and part names have to agree with one another, and docx_block_xml finds
// the styles by their names, so a rename here affects what it writes.
const std::vector<PackagePart>& docx_template_parts() {
  static const std::vector<PackagePart> parts = [] {
    const std::string decl = std::string(kDeclaration) + "\n";
    const std::string w = std::string(kWordNs);
    std::string heading_styles;
    // The values are strings because they go straight into XML: space before in twentieths of a
    // point, outline level from zero, size in half points. Heading 1 thus gets 18 points above it
    // and 16 point type, and the sizes match those docx_block_xml uses when a document has no
    // heading style.
    struct Heading {
      const char* id;
      const char* name;
      const char* before;
      const char* outline;
      const char* size;
    };
    for (const Heading& h : {Heading{"Heading1", "heading 1", "360", "0", "32"}, Heading{"Heading2", "heading 2", "240", "1", "28"},
                             Heading{"Heading3", "heading 3", "200", "2", "24"}, Heading{"Heading4", "heading 4", "160", "3", "22"}}) {
      heading_styles += cat({"<w:style w:type=\"paragraph\" w:styleId=\"", h.id, "\"><w:name w:val=\"", h.name,
                             "\"/><w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:keepNext/>"
                             "<w:spacing w:before=\"",
                             h.before, "\" w:after=\"80\"/><w:outlineLvl w:val=\"", h.outline,
                             "\"/></w:pPr><w:rPr><w:b/><w:sz w:val=\"", h.size, "\"/></w:rPr></w:style>"});
    }
    std::string borders;
    for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
      borders += cat({"<w:", side, " w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"});
    }
    // The main part holds nothing but its section: an A4 page of 11906 by 16838 twentieths of a
    // point with margins of 1440, one inch. New blocks are written ahead of it.
    return std::vector<PackagePart>{
        {"[Content_Types].xml",
         decl + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                "<Override PartName=\"/word/document.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
                "<Override PartName=\"/word/styles.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/></Types>"},
        {"_rels/.rels", decl + cat({"<Relationships xmlns=\"", kPackageRelNs, "\"><Relationship Id=\"rId1\" Type=\"", kRelNs,
                                    "/officeDocument\" Target=\"word/document.xml\"/></Relationships>"})},
        {"word/_rels/document.xml.rels", decl + cat({"<Relationships xmlns=\"", kPackageRelNs,
                                                     "\"><Relationship Id=\"rId1\" Type=\"", kRelNs,
                                                     "/styles\" Target=\"styles.xml\"/></Relationships>"})},
        {"word/styles.xml",
         decl + "<w:styles xmlns:w=\"" + w +
             "\"><w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" "
             "w:eastAsia=\"Calibri\" w:cs=\"Calibri\"/><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang w:val=\"en-US\"/>"
             "</w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after=\"160\" w:line=\"276\" w:lineRule=\"auto\"/>"
             "</w:pPr></w:pPrDefault></w:docDefaults>"
             "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:qFormat/></w:style>"
             "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/><w:basedOn w:val=\"Normal\"/>"
             "<w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:spacing w:after=\"240\"/><w:outlineLvl w:val=\"0\"/></w:pPr>"
             "<w:rPr><w:sz w:val=\"48\"/></w:rPr></w:style>" +
             heading_styles +
             "<w:style w:type=\"paragraph\" w:styleId=\"ListParagraph\"><w:name w:val=\"List Paragraph\"/>"
             "<w:basedOn w:val=\"Normal\"/><w:qFormat/><w:pPr><w:spacing w:after=\"60\"/><w:ind w:left=\"720\"/>"
             "<w:contextualSpacing/></w:pPr></w:style>"
             "<w:style w:type=\"table\" w:default=\"1\" w:styleId=\"TableNormal\"><w:name w:val=\"Normal Table\"/><w:tblPr>"
             "<w:tblInd w:w=\"0\" w:type=\"dxa\"/><w:tblCellMar><w:top w:w=\"0\" w:type=\"dxa\"/><w:left w:w=\"108\" "
             "w:type=\"dxa\"/><w:bottom w:w=\"0\" w:type=\"dxa\"/><w:right w:w=\"108\" w:type=\"dxa\"/></w:tblCellMar>"
             "</w:tblPr></w:style>"
             "<w:style w:type=\"table\" w:styleId=\"TableGrid\"><w:name w:val=\"Table Grid\"/><w:basedOn w:val=\"TableNormal\"/>"
             "<w:pPr><w:spacing w:after=\"0\" w:line=\"240\" w:lineRule=\"auto\"/></w:pPr><w:tblPr><w:tblBorders>" +
             borders + "</w:tblBorders></w:tblPr></w:style></w:styles>"},
        {"word/document.xml",
         decl + "<w:document xmlns:w=\"" + w + "\" xmlns:r=\"" + std::string(kRelNs) +
             "\"><w:body><w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1440\" w:right=\"1440\" "
             "w:bottom=\"1440\" w:left=\"1440\" w:header=\"708\" w:footer=\"708\" w:gutter=\"0\"/></w:sectPr></w:body>"
             "</w:document>"},
    };
  }();
  return parts;
}

FileResult<FileContent> docx_format_read(std::string_view bytes) {
  auto package = package_open(bytes);
  if (!package) return std::unexpected(FileError::unreadable(package.error()));
  auto source = docx_read(std::move(*package));
  if (!source) return std::unexpected(FileError::unreadable(source.error()));
  return docx_model_build(*source);
}

// Checks come first, then the edits go into the model, and only then is anything written, so a
// refused edit yields an error and no output.
FileResult<std::string> docx_edit(std::string_view bytes, const std::vector<Edit>& edits) {
  auto package = package_open(bytes);
  if (!package) return std::unexpected(FileError::unreadable(package.error()));
  auto source = docx_read(std::move(*package));
  if (!source) return std::unexpected(FileError::unreadable(source.error()));
  Document model = docx_model_build(*source);
  const std::size_t sections = model.section_margins.size();
  LayoutRequest request;
  for (const auto& e : edits) {
    // Block numbers count from one and are checked against the model as it was read, before any
    // edit is applied. A number out of range skips this check.
    if (const auto* r = std::get_if<edit::ReplaceBlock>(&e); r && r->block >= 1 && r->block <= model.blocks.size()) {
      if (const auto* other = std::get_if<block_kind::Other>(&model.blocks[r->block - 1].kind)) {
        return std::unexpected(FileError::refused("block " + std::to_string(r->block) + " is " + other->label +
                                                  ", which QIV does not change; delete it or leave it"));
      }
    }
    const auto* l = std::get_if<edit::Layout>(&e);
    if (!l) continue;
    const LayoutChange& c = l->change;
    // Merges the layout edits field by field: a line spacing in one edit and a top margin in the
    // next both count, and of two line spacings the later wins.
    for (auto field : {&LayoutChange::line_spacing, &LayoutChange::paragraph_before, &LayoutChange::paragraph_after,
                       &LayoutChange::character_spacing, &LayoutChange::margin_top, &LayoutChange::margin_right,
                       &LayoutChange::margin_bottom, &LayoutChange::margin_left}) {
      if (c.*field) request.*field = c.*field;
    }
    if (c.section_margins) request.section_margins = c.section_margins;
  }
  // Refused here because margins_write would otherwise pass over a list of the wrong length and
  // use the single margins instead.
  if (request.section_margins && request.section_margins->size() != sections) {
    return std::unexpected(FileError::refused("`section_margins` has " + std::to_string(request.section_margins->size()) +
                                              " entries; the document has " + std::to_string(sections) + " sections"));
  }
  QIV_TRY(document_apply_edits(model, edits));
  auto written = docx_write(std::move(*source), model, request);
  if (!written) return std::unexpected(FileError::unreadable(written.error()));
  return std::move(*written);
}

// Writes a new document by reading the template parts as a source and adding the blocks to it as
// new ones.
FileResult<std::string> docx_format_create(const FileContent& content) {
  std::vector<Block> blocks;
  if (const auto* text = std::get_if<TextContent>(&content)) {
    blocks = blocks_from_markdown(text->text);
  } else if (const auto* doc = std::get_if<Document>(&content)) {
    blocks = doc->blocks;
  } else {
    return std::unexpected(FileError::refused("a document takes `text` (Markdown)"));
  }
  // A source index from another document would make docx_write treat the block as one of the
  // template's, so all are cleared.
  for (auto& b : blocks) b.source.reset();
  Package package;
  for (const auto& part : docx_template_parts()) package_part_put(package, part.name, part.bytes);
  auto source = docx_read(std::move(package));
  if (!source) return std::unexpected(FileError::unreadable(source.error()));
  Document model = new_document_layout();
  model.blocks = std::move(blocks);
  // The empty request leaves margins and document defaults as the template has them.
  auto written = docx_write(std::move(*source), model, {});
  if (!written) return std::unexpected(FileError::unreadable(written.error()));
  return std::move(*written);
}

}  // namespace qiv::files
