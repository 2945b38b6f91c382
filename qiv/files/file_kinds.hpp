// File kinds, formats and the error of every file operation.
//
// A project file's kind comes from the extension of its path alone, never
// from its bytes. Most kinds are served by a Format (a stateless object that
// reads, edits and writes such files); 3D models have a table of their own
// and no Format; any other file is plain text.
//
//   const Format* f = format_for_path("reports/Q3.XLSX");   // the "xlsx" format
//   FileKind k = kind_of_path("scene.glb");                  // FileKind::Model
//   FileError::changed("notes.md").text()  // "notes.md changed since it was read; read it again"
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qiv/core/error.hpp"
#include "qiv/files/model.hpp"

namespace qiv::files {

enum class FileKind : std::uint8_t { Text, Markdown, Sheet, Document, Pdf, Image, Map, Model };

// "text", "markdown", "sheet", "document", "pdf", "image", "map", "model".
std::string_view kind_word(FileKind kind);
// "text file", "Markdown document", "spreadsheet", "document", "PDF", "image", "map", "3D model".
std::string_view kind_name(FileKind kind);

enum class FileErrorKind : std::uint8_t { Refused, Unreadable, Changed, BadPath, Io };

struct FileError {
  FileErrorKind kind = FileErrorKind::Refused;
  std::string detail;  // the message; for Changed the project-relative path; for Io the system's text

  static FileError refused(std::string message) { return {FileErrorKind::Refused, std::move(message)}; }
  static FileError unreadable(std::string message) { return {FileErrorKind::Unreadable, std::move(message)}; }
  static FileError changed(std::string path) { return {FileErrorKind::Changed, std::move(path)}; }
  static FileError bad_path(std::string message) { return {FileErrorKind::BadPath, std::move(message)}; }
  // An operating-system error by its errno; a file another program holds
  // (EBUSY, ETXTBSY) reads "file is in use by another application; close it
  // there and try again: " and the system's text.
  static FileError io(int error_number);
  static FileError io_text(std::string message) { return {FileErrorKind::Io, std::move(message)}; }

  std::string text() const;
  friend bool operator==(const FileError&, const FileError&) = default;
};

template <typename T>
using FileResult = std::expected<T, FileError>;

struct ImageContent {
  std::string media_type;
  std::optional<std::uint32_t> width, height;
  friend bool operator==(const ImageContent&, const ImageContent&) = default;
};

struct TextContent {
  std::string text;
};

using FileContent = std::variant<TextContent, Workbook, Document, ImageContent>;

class Format {
 public:
  virtual ~Format() = default;
  virtual std::string_view name() const = 0;
  virtual std::span<const std::string_view> extensions() const = 0;
  virtual FileKind kind() const = 0;
  // A stop request ends a read that runs a program (the PDF text extractor).
  [[nodiscard]] virtual FileResult<FileContent> read(std::string_view bytes, std::stop_token stop = {}) const = 0;
  [[nodiscard]] virtual FileResult<std::string> edit(std::string_view bytes, const std::vector<Edit>& edits) const = 0;
  [[nodiscard]] virtual FileResult<std::string> write(const FileContent& content) const = 0;
};

// The formats in their fixed order: xlsx, csv, docx, markdown, pdf, image, geojson.
std::span<const Format* const> formats();

struct ModelType {
  std::string_view extension;
  std::string_view media_type;
  FileKind kind = FileKind::Model;
};

// The extension of the path's last component: after its last ".", none when
// that "." is the first character; "" for a name ending in ".".
std::optional<std::string> path_extension(std::string_view path);

const Format* format_for_path(std::string_view path);
const ModelType* model_type_for_path(std::string_view path);
// Model for a model type, else the format's kind, else Text.
FileKind kind_of_path(std::string_view path);

// The path classifier's answer: none for text and unknown kinds, "image" for
// a picture, the kind word otherwise.
std::optional<std::string> kind_word_of_path(std::string_view path);

}  // namespace qiv::files
