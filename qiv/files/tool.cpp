/*
 * Carries out the five file actions: a call is checked, sent to one function by its action name,
 * and answered with a JSON value or a refusal. Each function reads its inputs leniently and
 * resolves the path against the project root, leaving formats, walks and saving to the library.
 * Writes and edits take the file's old bytes before saving, then go through one shared function
 * that reads the saved file back and builds the answer with its artifacts. An edit of a file that
 * does not exist yet turns into the creation of that file.
 */
#include "qiv/files/tool.hpp"

#include <cstdio>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/files/cell_text.hpp"
#include "qiv/files/csv.hpp"
#include "qiv/files/edits.hpp"
#include "qiv/files/limits.hpp"
#include "qiv/files/markdown.hpp"
#include "qiv/files/project_paths.hpp"
#include "qiv/files/view.hpp"
#include "qiv/files/walks.hpp"

namespace qiv::files {

namespace fs = std::filesystem;
using runtime::ToolError;
using runtime::ToolOutput;
using runtime::ToolResult;

namespace {

std::unexpected<ToolError> refuse(std::string text) { return std::unexpected(ToolError::tool(std::move(text))); }
std::unexpected<ToolError> refuse(const FileError& e) { return refuse(e.text()); }

// A text input: the string trimmed; "" when missing, not a string or blank.
std::string text_input(const Json& input, std::string_view key) {
  if (!input.is_object()) return {};
  auto it = input.find(std::string(key));
  if (it == input.end() || !it->is_string()) return {};
  return std::string(trim_unicode_whitespace(it->get_ref<const std::string&>()));
}

// The pointer refers into the input and holds only while the input lives. A member that is present
// with the value null gives a pointer, not nullptr, so callers that need a certain type test for
// it themselves.
const Json* input_member(const Json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(std::string(key));
  return it == input.end() ? nullptr : &*it;
}

ToolOutput output_of(Json value) {
  ToolOutput out;
  out.value = std::move(value);
  return out;
}

// Counts in units of 1,048,576 bytes with one decimal: 1,572,864 bytes give "1.5".
std::string megabytes(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1'048'576.0);
  return buf;
}

// Works in two stages: a picture over the limit is answered from its size alone, without loading
// it; everything else is opened, rendered as text and, for a picture, attached.
ToolResult files_read(const fs::path& root, const Json& input, std::stop_token stop) {
  const std::string path = text_input(input, "path");
  // SVG is left out here, as it is at the attachment below, because it is answered as text only.
  if (kind_of_path(path) == FileKind::Image && !to_lower_full(path).ends_with(".svg")) {
    auto at = resolve_project_path(root, path);
    // An unresolved path, a failed lookup and a missing file all skip the size check and fall
    // through to open_file, so this stage refuses nothing on their account.
    auto facts = at ? file_facts(*at) : FileResult<std::optional<FileFacts>>(std::nullopt);
    if (at && facts && *facts && (*facts)->size > kPictureLimit) {
      const std::string text = "The picture is not attached: it is " + megabytes((*facts)->size) +
                               " MB and the limit is " + megabytes(kPictureLimit) + " MB.\n";
      auto again = resolve_project_path(root, path);
      if (!again) return refuse(again.error());
      // The answer has the same keys as a normal read, so a caller need not tell them apart. The
      // version is empty because no version is computed for a file that was not opened.
      return output_of(Json::object({{"path", project_relative_path(*again)},
                                     {"kind", "image"},
                                     {"version", ""},
                                     {"text", text},
                                     {"more", false}}));
    }
  }
  auto file = open_file(root, path, stop);
  if (!file) return refuse(file.error());
  TextViewOptions options;
  // A blank sheet or range counts as not given and leaves the option unset.
  if (auto sheet = text_input(input, "sheet"); !sheet.empty()) options.sheet = sheet;
  if (auto range = text_input(input, "range"); !range.empty()) options.range = range;
  const Json* from = input_member(input, "from");
  // "from" wins when both names are present, even if its value turns out not to be a number.
  if (!from) from = input_member(input, "from_line");
  options.from = json_whole_number(from);
  auto view = file_text_view(*file, options);
  if (!view) return refuse(view.error());
  ToolOutput out;
  std::string text = std::move(view->text);
  // The note in the text and the attached bytes are added under one condition, so the text never
  // announces a picture that the output does not carry.
  if (const auto* image = std::get_if<ImageContent>(&file->content); image && image->media_type != "image/svg+xml") {
    text += "The picture is attached.\n";
    // The bytes are copied into a buffer the output owns, since the opened file ends with this
    // function.
    out.pictures.push_back({image->media_type, std::make_shared<const std::vector<std::uint8_t>>(
                                                   file->bytes.begin(), file->bytes.end())});
  }
  out.value = Json::object({{"path", file->path},
                            {"kind", kind_word(file_view_kind(*file))},
                            {"version", file->version},
                            {"text", std::move(text)},
                            {"more", view->next.has_value()}});
  return out;
}

// A path to a single file gives one entry with its size; a path to a folder is walked from depth
// 0. The blank path stands for the project root.
ToolResult files_list(const fs::path& root, const Json& input, std::stop_token stop) {
  const std::string path = text_input(input, "path");
  auto at = resolve_project_path(root, path);
  if (!at) return refuse(at.error());
  Json entries = Json::array();
  auto facts = file_facts(*at);
  // The lookup has three outcomes: an error, nothing there, or facts. The first test needs all of
  // its parts in this order, since each one makes the next dereference valid; the error and the
  // absence then share one refusal.
  if (facts && *facts && !(*facts)->folder) {
    entries.push_back(Json::object({{"path", project_relative_path(*at)}, {"bytes", (*facts)->size}}));
  } else if (!facts || !*facts) {
    return refuse("nothing named `" + path + "` in the project; list the root (no path) to see what it has");
  } else {
    files_list_walk(*at, 0, entries, stop);
  }
  // The flag must be taken before the cut, because afterwards the size can no longer exceed the
  // limit.
  const bool more = entries.size() > kListLimit;
  if (more) entries.erase(entries.begin() + kListLimit, entries.end());
  return output_of(Json::object({{"path", path}, {"entries", std::move(entries)}, {"more", more}}));
}

// The walk gets the query in lower case, while the answer repeats it as the caller wrote it,
// trimmed.
ToolResult files_search(const fs::path& root, const Json& input, std::stop_token stop) {
  const std::string query = text_input(input, "query");
  if (query.empty()) return refuse("files.search needs a query");
  auto at = resolve_project_path(root, text_input(input, "path"));
  if (!at) return refuse(at.error());
  std::vector<std::string> hits;
  files_search_walk(*at, to_lower_full(query), hits, stop);
  const bool more = hits.size() > kHitLimit;
  if (more) hits.resize(kHitLimit);
  return output_of(Json::object({{"query", query}, {"hits", hits}, {"more", more}}));
}

// Takes the content from the first source that fits: "sheets" when it is an array, then "rows" as
// one sheet named Sheet1, then the text as CSV. A "sheets" of another type is passed over, so
// "rows" beside it still counts.
FileResult<Workbook> workbook_from_input(const Json& input, const std::optional<std::string>& text) {
  Workbook book;
  std::vector<SheetSpec> specs;
  const Json* sheets = input_member(input, "sheets");
  const Json* rows = input_member(input, "rows");
  if (sheets && sheets->is_array()) {
    specs = sheet_specs_from_json(*sheets);
  } else if (rows) {
    specs.push_back({"Sheet1", *rows});
  } else if (text) {
    book.sheets.push_back(csv_parse(*text, csv_detect_separator(*text), false));
    // CSV cells do not go through sheet_apply_edits as rows do, so the formulas among them are
    // computed here.
    recalculate_workbook(book);
    return book;
  } else {
    return std::unexpected(FileError::refused("a spreadsheet takes `rows` (one sheet) or `sheets` [{name, rows}]"));
  }
  for (auto& spec : specs) {
    Sheet sheet;
    sheet.name = spec.name;
    book.sheets.push_back(std::move(sheet));
    // A sheet given no rows stays empty (an edit of no rows would be refused).
    if (spec.rows.is_array() && spec.rows.empty()) continue;
    // The rows are put through the same parser and the same edit as files.edit uses, anchored at
    // A1, so both actions read cell values alike. The edit names its sheet, which is why the sheet
    // has to be in the book already. A failure in either step leaves the function with that error.
    const Edit edit = QIV_TRY(edit_parse(Json::object({{"sheet", spec.name}, {"cell", "A1"}, {"rows", spec.rows}})));
    QIV_TRY(sheet_apply_edits(book, {edit}));
  }
  return book;
}

// The kind of the path decides which input is needed: sheets or rows for a spreadsheet, Markdown
// for a document, plain text for other writable kinds. Nothing is touched on disk until the
// content has been built completely, so a refused input leaves an existing file as it was.
ToolResult files_write(const fs::path& root, const Json& input, std::stop_token stop) {
  const std::string path = text_input(input, "path");
  if (path.empty()) return refuse("files.write needs a path");
  std::optional<std::string> text;
  // Read directly instead of through text_input, which would trim away the file's leading blanks
  // and its final line end. An empty string is a valid text and is different from none.
  if (const Json* t = input_member(input, "text"); t && t->is_string()) text = t->get<std::string>();
  FileContent content;
  switch (kind_of_path(path)) {
    case FileKind::Sheet: {
      auto book = workbook_from_input(input, text);
      if (!book) return refuse(book.error());
      content = std::move(*book);
      break;
    }
    case FileKind::Document: {
      if (!text) return refuse("a document takes `text` as Markdown");
      // The fresh layout supplies everything around the text; only its blocks are replaced by
      // those parsed from the Markdown.
      Document doc = new_document_layout();
      doc.blocks = blocks_from_markdown(*text);
      content = std::move(doc);
      break;
    }
    case FileKind::Pdf:
    case FileKind::Image:
    case FileKind::Model:
      return refuse("QIV reads " + path +
                    " but does not write PDFs or images with files.write; a program run with code.run can make one");
    default:
      if (!text) return refuse("files.write needs `text` for this file");
      content = TextContent{*text};
  }
  // Has to come before write_file, which replaces these bytes. The result also picks "replaced" or
  // "created" for the summary.
  auto before = previous_file_bytes(root, path);
  auto written = write_file(root, path, content, std::nullopt, stop);
  if (!written) return refuse(written.error());
  std::string summary = std::string(before ? "replaced " : "created ") + written->path + " (" +
                        content_summary(written->content) + ")";
  return file_change_output(root, *written, std::move(summary), std::move(before));
}

// Parses the edits first, so a malformed request is refused before the file is looked at. A
// missing file is then created from the edits; an existing one is changed by edit_file, which also
// gets the version the caller last read.
ToolResult files_edit(const fs::path& root, const Json& input, std::stop_token stop) {
  const std::string path = text_input(input, "path");
  const Json* raw = input_member(input, "edits");
  auto edits = edits_from_input(raw ? *raw : Json(nullptr));
  if (!edits) return refuse(edits.error());
  const std::string version_text = text_input(input, "version");
  // A blank version counts as no version.
  const std::optional<std::string> version =
      version_text.empty() ? std::nullopt : std::optional<std::string>(version_text);
  auto at = resolve_project_path(root, path);
  if (!at) return refuse(at.error());
  auto facts = file_facts(*at);
  // Only a lookup that succeeded and found nothing leads to creation. A failed lookup goes on to
  // edit_file below, so an unreadable place is not mistaken for a free one.
  if (facts && !*facts) {
    auto content = new_file_from_edits(path, *edits);
    if (!content) return refuse(content.error());
    auto written = write_file(root, path, *content, std::nullopt, stop);
    if (!written) return refuse(written.error());
    std::string summary = "created " + written->path + " (" + content_summary(written->content) + ")";
    return file_change_output(root, *written, std::move(summary), std::nullopt);
  }
  // Taken before edit_file saves, or the earlier bytes could not be stored as an artifact.
  auto before = previous_file_bytes(root, path);
  auto edited = edit_file(root, path, *edits, version, stop);
  if (!edited) return refuse(edited.error());
  std::string summary = "saved " + edited->path + ": ";
  bool moves_blocks = false;
  for (std::size_t i = 0; i < edits->size(); ++i) {
    if (i) summary += "; ";
    summary += edit_describe((*edits)[i]);
    // Replacing found text leaves the numbering of blocks alone; every other edit is counted as
    // one that may shift it. The flag is set for sheets too and is used only for documents below.
    moves_blocks = moves_blocks || !std::holds_alternative<edit::FindReplace>((*edits)[i]);
  }
  // Gives the caller the computed result without a second read, as in "B10 = =SUM(B2:B9). Now
  // Sheet1!B10 = 440".
  if (auto values = edited_formula_values(edited->content, *edits)) summary += ". Now " + *values;
  if (file_view_kind(*edited) == FileKind::Document && moves_blocks) {
    summary += ". Block numbers moved: read again before editing by number";
  }
  return file_change_output(root, *edited, std::move(summary), std::move(before));
}

// Plain text and pictures have artifact kinds of their own; other kinds carry their kind word, so
// a Markdown file becomes "markdown".
ArtifactKind artifact_kind_of(FileKind kind) {
  if (kind == FileKind::Text) return artifact_kind::Text{};
  if (kind == FileKind::Image) return artifact_kind::Image{};
  return artifact_kind::Other{std::string(kind_word(kind))};
}

}  // namespace

// The folder is checked first and the stop request second, so even an unknown action is answered
// with those refusals when they apply. After that the full name, prefix included, selects the
// function.
ToolResult files_tool_call(std::string_view action, const Json& input, const std::optional<fs::path>& workspace,
                           std::stop_token stop) {
  if (!workspace) return refuse("this project has no folder");
  if (stop.stop_requested()) return refuse("cancelled");
  if (action == "files.list") return files_list(*workspace, input, stop);
  if (action == "files.read") return files_read(*workspace, input, stop);
  if (action == "files.search") return files_search(*workspace, input, stop);
  if (action == "files.write") return files_write(*workspace, input, stop);
  if (action == "files.edit") return files_edit(*workspace, input, stop);
  return std::unexpected(ToolError::unknown_action(std::string(action)));
}

// Every failure becomes "no earlier bytes", so a file that cannot be read back never stops the
// change itself.
std::optional<std::string> previous_file_bytes(const fs::path& root, std::string_view path) {
  auto at = resolve_project_path(root, path);
  if (!at) return std::nullopt;
  auto bytes = read_file_capped(*at, path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Has to run after the file is saved, since the current content is read back from disk instead of
// being taken from the caller. If that read fails, the change is still reported and its artifact
// has empty content.
ToolOutput file_change_output(const fs::path& root, const OpenedFile& file, std::string summary,
                              std::optional<std::string> before) {
  std::string now;
  if (auto at = resolve_project_path(root, file.path)) {
    if (auto bytes = read_file_capped(*at, file.path)) now = std::move(*bytes);
  }
  const FileKind kind = file_view_kind(file);
  ToolOutput out = output_of(Json::object(
      {{"path", file.path}, {"kind", kind_word(kind)}, {"version", file.version}, {"summary", std::move(summary)}}));
  out.command = std::vector<std::string>{"write", file.path};
  const auto slash = file.path.rfind('/');
  // The artifact is named by the last part of the path: "docs/plan.docx" gives "plan.docx", and a
  // path without a slash is used whole.
  const std::string name = slash == std::string::npos ? file.path : file.path.substr(slash + 1);
  runtime::ProducedItem current;
  current.name = name;
  current.content = std::move(now);
  current.path = file.path;
  current.kind = artifact_kind_of(kind);
  // Compared here because the next statement moves the current item away. A change that leaves the
  // same bytes produces one artifact and no earlier state.
  const bool keep_before = before && *before != current.content;
  // The current file always goes first and the earlier one second; readers of the produced list
  // can rely on that order.
  out.produced.push_back(std::move(current));
  if (keep_before) {
    runtime::ProducedItem old;
    old.name = name;
    // Copied, not moved, because the same bytes are handed to the earlier states a few lines
    // below.
    old.content = *before;
    old.path = file.path;
    old.kind = artifact_kind_of(kind);
    old.before = true;
    out.befores.push_back({file.path, std::make_shared<const std::string>(std::move(*before))});
    out.produced.push_back(std::move(old));
  }
  return out;
}

// Builds the starting content of a file that only edits describe. Spreadsheets can start from any
// edits that apply to an empty book, documents need at least one edit that brings text, and other
// kinds are refused.
FileResult<FileContent> new_file_from_edits(std::string_view path, const std::vector<Edit>& edits) {
  const std::string shown(path);
  switch (kind_of_path(path)) {
    case FileKind::Sheet: {
      Workbook book;
      bool add_sheet = false, unnamed_set = false;
      for (const auto& e : edits) {
        add_sheet = add_sheet || std::holds_alternative<edit::AddSheet>(e);
        if (const auto* s = std::get_if<edit::SetCells>(&e)) unnamed_set = unnamed_set || !s->sheet;
      }
      // Sheet1 is left out only when the edits add a sheet and no cell edit lacks a sheet name.
      // Adding "Data" and filling cells of "Data" gives a book with that sheet alone; one unnamed
      // cell edit beside it needs a first sheet to land on.
      if (!add_sheet || unnamed_set) {
        Sheet first;
        first.name = "Sheet1";
        book.sheets.push_back(std::move(first));
      }
      QIV_TRY(sheet_apply_edits(book, edits));
      return book;
    }
    case FileKind::Document: {
      std::string text;
      bool any = false;
      for (const auto& e : edits) {
        const std::string* t = nullptr;
        if (const auto* r = std::get_if<edit::ReplaceBlock>(&e)) t = &r->text;
        if (const auto* i = std::get_if<edit::InsertAfter>(&e)) t = &i->text;
        // Edits that carry no block text, such as a find and replace, add nothing to a new
        // document. Block numbers are not looked at; the texts follow in the order of the edits.
        if (!t) continue;
        if (any) text += '\n';
        text += *t;
        // A flag is kept instead of testing the text, so an edit with an empty text still counts
        // as content.
        any = true;
      }
      if (!any) {
        return std::unexpected(
            FileError::refused("there is no file " + shown + " yet; files.write creates it from Markdown"));
      }
      Document doc = new_document_layout();
      doc.blocks = blocks_from_markdown(text);
      return doc;
    }
    case FileKind::Pdf:
    case FileKind::Image:
    case FileKind::Model:
      return std::unexpected(FileError::refused(
          "QIV reads " + shown +
          " but does not write PDFs or images with files.write; a program run with code.run can make one"));
    default:
      return std::unexpected(
          FileError::refused("there is no file " + shown + " yet; files.write creates it with its whole text"));
  }
}

// Walks the cells each edit wrote, looks them up in the saved book and reports those that hold a
// formula. The order is that of the edits, then row by row within an edit.
std::optional<std::string> edited_formula_values(const FileContent& content, const std::vector<Edit>& edits) {
  const auto* book = std::get_if<Workbook>(&content);
  if (!book) return std::nullopt;
  constexpr std::size_t kMaxLines = 20;
  std::vector<std::string> lines;
  for (const auto& e : edits) {
    const Rows* rows = nullptr;
    std::string_view anchor;
    std::optional<std::string_view> sheet_name;
    if (const auto* s = std::get_if<edit::SetCells>(&e)) {
      rows = &s->rows;
      anchor = s->cell;
      if (s->sheet) sheet_name = *s->sheet;
    } else if (const auto* a = std::get_if<edit::AddSheet>(&e)) {
      rows = &a->rows;
      anchor = "A1";
      sheet_name = a->name;
    } else {
      continue;
    }
    // Must precede front(), which needs at least one sheet.
    if (book->sheets.empty()) return std::nullopt;
    const Sheet* sheet = sheet_name ? nullptr : &book->sheets.front();
    if (sheet_name) {
      for (const auto& candidate : book->sheets) {
        // Sheet names match without regard to ASCII case, while the report below uses the name as
        // the book spells it.
        if (ascii_iequals(candidate.name, *sheet_name)) {
          sheet = &candidate;
          break;
        }
      }
    }
    const auto at = cell_ref_parse(anchor);
    // One edit whose sheet or anchor cannot be found ends the whole report, including the lines
    // gathered so far.
    if (!sheet || !at) return std::nullopt;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      for (std::size_t j = 0; j < (*rows)[i].size(); ++j) {
        // The anchor is the top left corner and i and j are offsets from it: with anchor C2, the
        // row at i = 19 and j = 0 is cell C21.
        const auto row = static_cast<std::uint32_t>(at->first + i);
        const auto column = static_cast<std::uint32_t>(at->second + j);
        auto it = sheet->cells.find({row, column});
        // Plain values are skipped, since the edit's own description already shows them.
        if (it == sheet->cells.end() || !it->second.formula) continue;
        lines.push_back(sheet->name + "!" + cell_name(row, column) + " = " +
                        cell_value_to_text(it->second.value, it->second.format));
      }
    }
  }
  if (lines.empty()) return std::nullopt;
  if (lines.size() > kMaxLines) lines.resize(kMaxLines);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ", ";
    out += lines[i];
  }
  return out;
}

}  // namespace qiv::files
