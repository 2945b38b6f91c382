// The file library: the one way into a project file for the files tool and
// the host's file views. Each operation resolves the path inside the project,
// chooses the Format by the path's kind and guards changes with versions: a
// caller that read version v passes it, and a change made by someone else
// since is refused (Changed) rather than overwritten.
//
//   OpenedFile f = QIV_TRY(open_file(root, "notes.md"));
//   OpenedFile g = QIV_TRY(edit_file(root, "notes.md", edits, f.version));
#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/files/file_kinds.hpp"

namespace qiv::files {

struct OpenedFile {
  FileContent content;
  std::string path;     // project-relative
  std::string version;  // of the bytes
  std::string format;   // the Format's name, or "text"
  std::uint64_t size = 0;
  std::string bytes;    // kept by open_file and open_text_source only
};

struct ParsedFile {
  FileContent content;
  std::string format;
};

struct FileMedia {
  std::string bytes;
  std::string media_type;
  std::string version;
};

// A stop ends a read that runs a program (a PDF's text extraction).
[[nodiscard]] FileResult<ParsedFile> parse_file(std::string_view path, std::string_view bytes, std::stop_token stop = {});
[[nodiscard]] FileResult<OpenedFile> open_file(const std::filesystem::path& root, std::string_view path,
                                               std::stop_token stop = {});
// Up to three attempts, each re-reading the file just before it writes.
// The edits are applied and the result parsed before anything is written.
// A stop ends the wait for a file another program holds (write_file_atomic).
[[nodiscard]] FileResult<OpenedFile> edit_file(const std::filesystem::path& root, std::string_view path,
                                               const std::vector<Edit>& edits,
                                               const std::optional<std::string>& expected_version,
                                               std::stop_token stop = {});
[[nodiscard]] FileResult<OpenedFile> write_file(const std::filesystem::path& root, std::string_view path,
                                                const FileContent& content,
                                                const std::optional<std::string>& expected_version,
                                                std::stop_token stop = {});
[[nodiscard]] FileResult<FileMedia> file_media(const std::filesystem::path& root, std::string_view path);
[[nodiscard]] FileResult<OpenedFile> open_text_source(const std::filesystem::path& root, std::string_view path);
// The UTF-8 bytes of Text content as they are; other content "a text file takes `text`".
[[nodiscard]] FileResult<std::string> text_write(const FileContent& content);

// A hook the tests use to change a file between edit_file's read and its
// re-read; called with the attempt number (1 to 3).
void set_edit_race_hook(std::function<void(int)> hook);

}  // namespace qiv::files
