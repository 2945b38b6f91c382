/*
 * Opens, edits and replaces project files, and serves their raw media or source text. The paths
 * are resolved inside the project first, then bytes are read, parsed by the format the path
 * selects, and returned with a version computed from those same bytes. Changes run the other way:
 * the new bytes are built and parsed in memory and only then written atomically. A version passed
 * back by the caller is compared with the bytes on disk to detect a change in between. The test
 * hook is the only state shared between calls, and a mutex guards it.
 */
#include "qiv/files/library.hpp"

#include <fmt/format.h>

#include <mutex>

#include "qiv/files/image.hpp"
#include "qiv/files/limits.hpp"
#include "qiv/files/project_paths.hpp"
#include "qiv/files/text_encoding.hpp"

namespace qiv::files {

namespace {

std::mutex hook_mutex;
std::function<void(int)> edit_race_hook;

// Copies the hook under the lock and calls it after release, so a hook may itself call
// set_edit_race_hook without deadlocking on the non-recursive mutex.
void run_edit_race_hook(int attempt) {
  std::function<void(int)> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = edit_race_hook;
  }
  if (hook) hook(attempt);
}

// The bytes must be the ones the content was parsed from, or version and size would describe
// something else. The bytes field stays empty; callers that keep the bytes fill it in afterwards.
OpenedFile opened(ParsedFile parsed, std::string path, std::string_view bytes) {
  OpenedFile f;
  f.content = std::move(parsed.content);
  f.path = std::move(path);
  f.version = file_version(bytes);
  f.format = std::move(parsed.format);
  f.size = bytes.size();
  return f;
}

}  // namespace

// An empty function turns the hook off.
void set_edit_race_hook(std::function<void(int)> hook) {
  std::lock_guard lock(hook_mutex);
  edit_race_hook = std::move(hook);
}

FileResult<std::string> text_write(const FileContent& content) {
  const auto* text = std::get_if<TextContent>(&content);
  if (!text) return std::unexpected(FileError::refused("a text file takes `text`"));
  return text->text;
}

// The path only selects the format and names the file in errors; nothing is read from disk. That
// lets edit_file and write_file check bytes that are not written yet.
FileResult<ParsedFile> parse_file(std::string_view path, std::string_view bytes, std::stop_token stop) {
  if (const Format* format = format_for_path(path)) {
    auto content = format->read(bytes, stop);
    if (!content) {
      return std::unexpected(FileError::unreadable(std::string(path) + " does not read as " +
                                                   std::string(format->name()) + ": " + content.error().text()));
    }
    return ParsedFile{std::move(*content), std::string(format->name())};
  }
  // A file of no format is text when the text decoding takes it: UTF-8,
  // Windows-1252, or UTF-16 after its mark (which holds zero bytes).
  auto decoded = text_decode(bytes);
  if (!decoded) return std::unexpected(FileError::unreadable(std::string(path) + " is not text or a format QIV reads"));
  return ParsedFile{TextContent{std::move(decoded->text)}, "text"};
}

FileResult<OpenedFile> open_file(const std::filesystem::path& root, std::string_view path, std::stop_token stop) {
  const ResolvedPath at = QIV_TRY(resolve_project_path(root, path));
  std::string bytes = QIV_TRY(read_file_capped(at, path));
  ParsedFile parsed = QIV_TRY(parse_file(path, bytes, stop));
  // The version is computed from bytes here, so this must come before they are moved into the
  // result.
  OpenedFile f = opened(std::move(parsed), project_relative_path(at), bytes);
  f.bytes = std::move(bytes);
  return f;
}

// Guards against a change by someone else by comparing versions around the work. Say attempt 1
// reads version A and the file becomes B before the re-read: without an expected version, attempt
// 2 reads B and applies the edits to it, so the other change is kept. A failure to read, edit,
// parse or write returns at once and is not retried.
FileResult<OpenedFile> edit_file(const std::filesystem::path& root, std::string_view path,
                                 const std::vector<Edit>& edits, const std::optional<std::string>& expected_version,
                                 std::stop_token stop) {
  if (model_type_for_path(path)) {
    return std::unexpected(FileError::refused("Regenerate this model from its source to change it"));
  }
  if (edits.empty()) return std::unexpected(FileError::refused("there are no edits"));
  const ResolvedPath at = QIV_TRY(resolve_project_path(root, path));
  const std::string relative = project_relative_path(at);
  const Format* format = format_for_path(path);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Read afresh on each attempt, because edits applied to the earlier bytes would undo the
    // change that caused the retry.
    const std::string bytes = QIV_TRY(read_file_capped(at, path));
    const std::string version = file_version(bytes);
    if (expected_version && *expected_version != version) return std::unexpected(FileError::changed(relative));
    const std::string changed = QIV_TRY(format ? format->edit(bytes, edits) : text_edit(bytes, edits));
    // Parsed before it is written: a result that does not read back is
    // refused with the file untouched.
    ParsedFile parsed = QIV_TRY(parse_file(path, changed, stop));
    // Runs between the two reads, so a test can make the comparison below fail on a chosen
    // attempt.
    run_edit_race_hook(attempt);
    const std::string again = QIV_TRY(read_file_capped(at, path));
    if (file_version(again) == version) {
      QIV_TRY(write_file_atomic(at, changed, sleep_for, stop));
      return opened(std::move(parsed), relative, changed);
    }
    // The file no longer has the version the caller asked for, so another attempt could not help.
    if (expected_version) return std::unexpected(FileError::changed(relative));
  }
  return std::unexpected(FileError::changed(relative));
}

// Replaces or creates a file. Old content matters in two ways: its version must match the expected
// one, if given, and its encoding is carried over to new text.
FileResult<OpenedFile> write_file(const std::filesystem::path& root, std::string_view path, const FileContent& content,
                                  const std::optional<std::string>& expected_version, std::stop_token stop) {
  if (model_type_for_path(path)) {
    return std::unexpected(FileError::refused("Generate model files with a program, not text edits"));
  }
  const ResolvedPath at = QIV_TRY(resolve_project_path(root, path));
  const std::string relative = project_relative_path(at);
  const auto facts = QIV_TRY(file_facts(at));
  if (facts && facts->folder) return std::unexpected(FileError::bad_path("`" + std::string(path) + "` is a folder"));
  // A missing file has no version to compare, so any expected version passes and the file is
  // created.
  if (expected_version && facts) {
    // With an expected version the current file must be readable under the cap, since a failed
    // read returns here; replacing a larger file works only without one.
    const std::string current = QIV_TRY(read_file_capped(at, path));
    if (file_version(current) != *expected_version) return std::unexpected(FileError::changed(relative));
  }
  // The old bytes only decide how the new ones are encoded; a file above the
  // read cap is replaced without them rather than read whole.
  std::optional<std::string> old;
  if (facts && facts->regular) {
    auto bytes = read_file_capped(at, path);
    if (bytes) {
      // An Unreadable error leaves old empty and the write goes on; any other error stops it.
      old = std::move(*bytes);
    } else if (bytes.error().kind != FileErrorKind::Unreadable) {
      return std::unexpected(bytes.error());
    }
  }
  const Format* format = format_for_path(path);
  std::string bytes;
  // These kinds are stored as the text itself, so new text can be fitted to the old bytes
  // directly. Without old bytes, Markdown and maps go through their format's write, and a file of
  // no format through text_write.
  const bool text_like = !format || format->kind() == FileKind::Markdown || format->kind() == FileKind::Map;
  if (text_like && old && std::holds_alternative<TextContent>(content)) {
    bytes = text_rewrite(*old, std::get<TextContent>(content).text);
  } else if (format) {
    bytes = QIV_TRY(format->write(content));
    // CSV is built by its format first, then brought back to the encoding of the old file.
    if (old && format->name() == "csv") bytes = bytes_keep_encoding(*old, bytes);
  } else {
    bytes = QIV_TRY(text_write(content));
  }
  QIV_TRY(create_parent_folders(at));
  // Parsing before the write means that bytes which do not read back never replace the file.
  ParsedFile parsed = QIV_TRY(parse_file(path, bytes, stop));
  QIV_TRY(write_file_atomic(at, bytes, sleep_for, stop));
  return opened(std::move(parsed), relative, bytes);
}

FileResult<FileMedia> file_media(const std::filesystem::path& root, std::string_view path) {
  const FileKind kind = kind_of_path(path);
  if (kind != FileKind::Pdf && kind != FileKind::Image) {
    return std::unexpected(FileError::refused(std::string(path) + " is a " + std::string(kind_name(kind)) +
                                              "; it is shown from what it reads as"));
  }
  const ResolvedPath at = QIV_TRY(resolve_project_path(root, path));
  std::string bytes = QIV_TRY(read_file_capped(at, path));
  std::string media_type = "application/pdf";
  // The type sent comes from the bytes, so a .png holding JPEG data is served as image/jpeg, and
  // an image that is not recognised fails. A PDF is taken by its path alone.
  if (kind == FileKind::Image) media_type = QIV_TRY(image_read(bytes)).media_type;
  // Needs its own statement: the braces below are evaluated left to right, so bytes would already
  // be moved from.
  std::string version = file_version(bytes);
  return FileMedia{std::move(bytes), std::move(media_type), std::move(version)};
}

// Shows the source as plain text without going through parse_file, so a map or Markdown file whose
// own format would reject it can still be opened here. IFC is the one model type let through.
FileResult<OpenedFile> open_text_source(const std::filesystem::path& root, std::string_view path) {
  const ModelType* model = model_type_for_path(path);
  const bool ifc = model && model->extension == "ifc";
  const FileKind kind = kind_of_path(path);
  if (!ifc && kind != FileKind::Text && kind != FileKind::Markdown && kind != FileKind::Map) {
    return std::unexpected(FileError::refused("this file has no editable text source"));
  }
  const ResolvedPath at = QIV_TRY(resolve_project_path(root, path));
  const std::uint64_t limit = ifc ? kSourceViewBytes : kTextSourceViewBytes;
  auto read = read_file_capped(at, path, limit);
  // Only this kind is reworded as a size refusal; other errors, such as a missing file, pass on
  // unchanged below. The shift turns bytes into MiB: 2,097,152 >> 20 is 2.
  if (!read && read.error().kind == FileErrorKind::Unreadable) {
    return std::unexpected(FileError::unreadable(fmt::format("Source exceeds the {} MiB view limit", limit >> 20)));
  }
  std::string bytes = QIV_TRY(std::move(read));
  auto decoded = QIV_TRY(text_decode(bytes));
  // The text is the decoded form, while version, size and bytes describe the file as stored.
  OpenedFile f = opened(ParsedFile{TextContent{std::move(decoded.text)}, "text"}, project_relative_path(at), bytes);
  f.bytes = std::move(bytes);
  return f;
}

}  // namespace qiv::files
