// PDF documents, read only: the text layer of each page becomes a heading
// "Page k" and the page's paragraphs.
//
// The text is extracted by the program qiv-pdf-text in a child process of
// its own (a fault inside extraction ends the child, never this program),
// under a deadline and the call's stop token.
//
//   PdfFormat pdf(pdf_extractor_beside_program());
//   auto doc = pdf.read(bytes, stop);   // Document, or Unreadable "not a PDF"
#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/files/file_kinds.hpp"

namespace qiv::files {

// "qiv-pdf-text" in the folder of the running program.
std::filesystem::path pdf_extractor_beside_program();

// The texts of the pages in order, from the extractor; Unreadable with its
// error text, "the PDF could not be read" when it ended abnormally.
[[nodiscard]] FileResult<std::vector<std::string>> pdf_page_texts(const std::filesystem::path& extractor,
                                                                  std::string_view bytes, std::stop_token stop,
                                                                  std::chrono::milliseconds deadline);

// Page headings (level 6) and each page's non-empty paragraphs (cut at two
// line feeds, trimmed), and a note when no page has text.
Document pdf_document(const std::vector<std::string>& pages);

class PdfFormat final : public Format {
 public:
  explicit PdfFormat(std::filesystem::path extractor,
                     std::chrono::milliseconds deadline = std::chrono::seconds(120))
      : extractor_(std::move(extractor)), deadline_(deadline) {}
  std::string_view name() const override { return "pdf"; }
  std::span<const std::string_view> extensions() const override;
  FileKind kind() const override { return FileKind::Pdf; }
  [[nodiscard]] FileResult<FileContent> read(std::string_view bytes, std::stop_token stop = {}) const override;
  [[nodiscard]] FileResult<std::string> edit(std::string_view bytes, const std::vector<Edit>& edits) const override;
  [[nodiscard]] FileResult<std::string> write(const FileContent& content) const override;

 private:
  std::filesystem::path extractor_;
  std::chrono::milliseconds deadline_;
};

}  // namespace qiv::files
