/*
 * Derives a file's kind from its path and builds the texts of file errors. The extension is cut
 * from the last path component, lowered, and looked up first in the table of 3D model types, then
 * in the extensions of the formats; a path that neither knows is plain text.
 */
#include "qiv/files/file_kinds.hpp"

#include <array>
#include <cerrno>
#include <system_error>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::files {

namespace {

// Indexed by the numeric value of FileKind, like the names below, so both arrays must keep the
// order of the enum.
constexpr std::array<std::string_view, 8> kKindWords = {"text", "markdown", "sheet", "document",
                                                       "pdf",  "image",    "map",   "model"};
constexpr std::array<std::string_view, 8> kKindNames = {"text file", "Markdown document", "spreadsheet", "document",
                                                       "PDF",       "image",             "map",         "3D model"};
// Extensions are compared with a lowered one, so they must be lower case here. Callers receive
// pointers into this table, which lives as long as the program.
constexpr std::array<ModelType, 3> kModelTypes = {ModelType{"ifc", "application/x-step", FileKind::Model},
                                                  ModelType{"glb", "model/gltf-binary", FileKind::Model},
                                                  ModelType{"stl", "model/stl", FileKind::Model}};

}  // namespace

std::string_view kind_word(FileKind kind) { return kKindWords[static_cast<std::size_t>(kind)]; }
std::string_view kind_name(FileKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

FileError FileError::io(int error_number) {
  std::string text = std::system_category().message(error_number);
  if (error_number == EBUSY || error_number == ETXTBSY) {
    text = "file is in use by another application; close it there and try again: " + text;
  }
  return {FileErrorKind::Io, std::move(text)};
}

std::string FileError::text() const {
  // For this kind `detail` is only the path, so the sentence is made here.
  if (kind == FileErrorKind::Changed) return detail + " changed since it was read; read it again";
  return detail;
}

std::optional<std::string> path_extension(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Without the test for "..", its second dot would yield an empty extension.
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // "a.tar.gz" gives "gz", "a." gives an empty extension, and ".profile" gives none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!utf8::is_valid(ext)) return std::nullopt;
  return std::string(ext);
}

const Format* format_for_path(std::string_view path) {
  const auto ext = path_extension(path);
  if (!ext || ext->empty()) return nullptr;
  const std::string lower = ascii_lowered(*ext);
  // The first format in the fixed order that lists the extension wins.
  for (const Format* f : formats()) {
    for (auto e : f->extensions()) {
      if (e == lower) return f;
    }
  }
  return nullptr;
}

const ModelType* model_type_for_path(std::string_view path) {
  const auto ext = path_extension(path);
  if (!ext || ext->empty()) return nullptr;
  const std::string lower = ascii_lowered(*ext);
  for (const auto& m : kModelTypes) {
    if (m.extension == lower) return &m;
  }
  return nullptr;
}

FileKind kind_of_path(std::string_view path) {
  if (const auto* m = model_type_for_path(path)) return m->kind;
  if (const auto* f = format_for_path(path)) return f->kind();
  return FileKind::Text;
}

std::optional<std::string> kind_word_of_path(std::string_view path) {
  const FileKind k = kind_of_path(path);
  if (k == FileKind::Text) return std::nullopt;
  return std::string(kind_word(k));
}

}  // namespace qiv::files
