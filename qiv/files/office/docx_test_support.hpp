// Small Word packages the document tests build: a main part around a body,
// with optional styles and numbering parts and their relationships.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "qiv/files/office/docx.hpp"
#include "qiv/files/office/package.hpp"

namespace qiv::files::testing {

// Builds small Word packages in memory from XML strings, so that a test spells out just the body
// it is about. The pieces nest: run text goes into paragraphs, paragraphs are joined into the body
// of a DocxParts, docx_package wraps that into parts with their relationships, and docx_source
// puts the package through docx_read. Nothing here escapes its input, so text holding "&" or "<"
// has to arrive as XML already. The fragment helpers write the "w:" prefix, so a test that sets
// another prefix has to spell its body by hand.
inline constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr std::string_view kOfficeRels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// An absent optional leaves its part out of the package, while an empty string still gives a part
// with an empty root.
struct DocxParts {
  DocxParts(std::string b, std::optional<std::string> s = std::nullopt, std::optional<std::string> n = std::nullopt,
            std::string p = "w")
      : body(std::move(b)), styles(std::move(s)), numbering(std::move(n)), prefix(std::move(p)) {}
  std::string body;                      // the body's content
  std::optional<std::string> styles;     // the styles root's content
  std::optional<std::string> numbering;  // the numbering root's content
  // Reaches word_main and nothing else: the styles and numbering parts keep "w" whatever is set
  // here.
  std::string prefix;                    // of the main part's elements
};

// The root binds just this one prefix, so the body has to use it too: "x" gives <x:document
// xmlns:x=...><x:body>, and a "w:" element inside would be unbound.
inline std::string word_main(std::string_view body, std::string_view prefix = "w") {
  const std::string p(prefix);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<" + p + ":document xmlns:" + p + "=\"" +
         std::string(kWordNs) + "\"><" + p + ":body>" + std::string(body) + "</" + p + ":body></" + p + ":document>";
}

inline Package docx_package(const DocxParts& parts) {
  Package package;
  std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
      "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  package_part_put(package, "[Content_Types].xml", types);
  package_part_put(package, "_rels/.rels",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
                   "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
                   "Type=\"" + std::string(kOfficeRels) + "/officeDocument\" Target=\"word/document.xml\"/></Relationships>");
  package_part_put(package, "word/document.xml", word_main(parts.body, parts.prefix));
  std::string rels;
  if (parts.styles) {
    rels += "<Relationship Id=\"rId1\" Type=\"" + std::string(kOfficeRels) + "/styles\" Target=\"styles.xml\"/>";
    package_part_put(package, "word/styles.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:styles xmlns:w=\"" +
                         std::string(kWordNs) + "\">" + *parts.styles + "</w:styles>");
  }
  if (parts.numbering) {
    // The id is rId2 even without a styles part, since ids need only differ within one
    // relationships part.
    rels += "<Relationship Id=\"rId2\" Type=\"" + std::string(kOfficeRels) + "/numbering\" Target=\"numbering.xml\"/>";
    package_part_put(package, "word/numbering.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:numbering xmlns:w=\"" +
                         std::string(kWordNs) + "\">" + *parts.numbering + "</w:numbering>");
  }
  // With neither part asked for, the main part gets no relationships part at all, which is a case
  // of its own for the reader.
  if (!rels.empty()) {
    package_part_put(package, "word/_rels/document.xml.rels",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
                     "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + rels + "</Relationships>");
  }
  return package;
}

inline DocxSource docx_source(const DocxParts& parts) {
  auto source = docx_read(docx_package(parts));
  // EXPECT_TRUE records the failure without ending the test, so the caller carries on with an
  // empty DocxSource.
  EXPECT_TRUE(source) << (source ? "" : source.error());
  return source ? std::move(*source) : DocxSource{};
}

// A run of text, and a bold one.
inline std::string run(std::string_view text) { return "<w:r><w:t>" + std::string(text) + "</w:t></w:r>"; }
inline std::string bold_run(std::string_view text) {
  return "<w:r><w:rPr><w:b/></w:rPr><w:t>" + std::string(text) + "</w:t></w:r>";
}
inline std::string para(std::string_view inner) { return "<w:p>" + std::string(inner) + "</w:p>"; }
// `style` is the style's id, not its name, and the properties come first in the paragraph, where
// the schema wants them.
inline std::string styled(std::string_view style, std::string_view inner) {
  return "<w:p><w:pPr><w:pStyle w:val=\"" + std::string(style) + "\"/></w:pPr>" + std::string(inner) + "</w:p>";
}
// Paragraphs refer to the id, while docx_write.cpp looks styles up by name, so giving the two
// different values shows which one was used.
inline std::string paragraph_style(std::string_view id, std::string_view name, std::string_view inner = {}) {
  return "<w:style w:type=\"paragraph\" w:styleId=\"" + std::string(id) + "\"><w:name w:val=\"" + std::string(name) +
         "\"/>" + std::string(inner) + "</w:style>";
}

}  // namespace qiv::files::testing
