/*
 * Walks a project folder depth first, either to list its entries or to search names and contents.
 * Both walks read a folder through one sorted helper, drop the same names and append to a list the
 * caller owns. That list is shared by the whole recursion and its size is also the brake: once it
 * exceeds the limit, each level returns. The search hands files to a per-file step, which resolves
 * links, picks a reader by path and turns matching lines, cells or blocks into labelled hits. The
 * query has to arrive in lower case.
 */
#include "qiv/files/walks.hpp"

#include <algorithm>
#include <filesystem>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/files/cell_text.hpp"
#include "qiv/files/markdown.hpp"
#include "qiv/files/text_util.hpp"

namespace qiv::files {

namespace fs = std::filesystem;

namespace {

// The folder's entries in byte order of their names; nothing when it cannot
// be read.
std::vector<FolderEntry> read_entries(const ResolvedPath& folder) {
  auto entries = list_folder(folder);
  if (!entries) return {};
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // The vector lives inside the result object, so without the explicit move it would be copied
  // out.
  return std::move(*entries);
}

ResolvedPath child(const ResolvedPath& parent, const std::string& name) {
  return ResolvedPath{parent.root, parent.relative / name};
}

// Only the text is lowered here, so a query with capitals such as "Foo" matches nothing. An empty
// query matches every text.
bool contains_query(std::string_view text, std::string_view lower_query) {
  return to_lower_full(text).find(lower_query) != std::string::npos;
}

void search_text(const std::string& path, std::string_view text, std::string_view q, std::vector<std::string>& hits) {
  std::size_t n = 0;
  for (auto line : split_lines(text)) {
    ++n;
    if (contains_query(line, q)) push_search_hit(path, hits, std::to_string(n), line);
  }
}

// The file a link names, when it stays below the root; none otherwise.
std::optional<ResolvedPath> inside_target(const ResolvedPath& file) {
  std::error_code ec;
  // Resolves every link on the way and fails for a missing file, so a dangling link ends here. The
  // comparison that follows is textual and needs a root that is canonical too; otherwise files
  // inside it would look outside.
  const fs::path target = fs::canonical(file.full(), ec);
  if (ec) return std::nullopt;
  auto below = target.lexically_relative(file.root);
  // With root /p, /p/a/b gives a/b and stays, while /q/b gives ../q/b and is refused. The first
  // path component is compared whole, so a file named "..notes" still counts as inside.
  if (below.empty() || *below.begin() == "..") return std::nullopt;
  return ResolvedPath{file.root, below == "." ? fs::path() : below};
}

}  // namespace

// Names alone decide, with exact case, so a plain file called "build" is passed over like a
// folder. The walks test the entries they find, not the folder they start from.
bool walk_skips(std::string_view name) {
  return name.starts_with('.') || name.starts_with("~$") || name == "node_modules" || name == "target" ||
         name == "build" || name == "dist" || name == "__pycache__";
}

void push_search_hit(std::string_view path, std::vector<std::string>& hits, std::string_view label,
                     std::string_view text) {
  // The test is "more than", so one hit beyond the limit gets in: at a limit of 60 the 61st is
  // stored and the 62nd refused. A list longer than the limit therefore shows that it was cut.
  if (hits.size() > kHitLimit) return;
  // The first 200 characters, without a mark: the model sees the line as it is.
  std::string_view shown = trim_unicode_whitespace(text);
  std::size_t end = 0;
  for (std::size_t chars = 0; end < shown.size() && chars < 200; ++chars) {
    // Steps over one lead byte and then its continuation bytes, so the cut never falls inside a
    // character. A two-byte "é" counts once, and 200 characters can take more than 200 bytes.
    do ++end;
    while (end < shown.size() && utf8::is_continuation_byte(shown[end]));
  }
  hits.push_back(std::string(path) + ":" + std::string(label) + ": " + std::string(shown.substr(0, end)));
}

void files_list_walk(const ResolvedPath& folder, int depth, Json& entries, std::stop_token stop) {
  for (const auto& e : read_entries(folder)) {
    if (stop.stop_requested() || entries.size() > kListLimit) return;
    if (walk_skips(e.name)) continue;
    const ResolvedPath at = child(folder, e.name);
    if (e.folder) {
      entries.push_back(Json::object({{"path", project_relative_path(at) + "/"}, {"dir", true}}));
      // Only depth 0 descends, and it passes 1, so a walk begun at 0 shows two levels: a/ and a/b/
      // appear, a/b/c does not.
      if (depth == 0) files_list_walk(at, 1, entries, stop);
    } else {
      entries.push_back(Json::object({{"path", project_relative_path(at)}, {"bytes", e.size}}));
    }
  }
}

// Reads the resolved target but labels hits with the path as given, and picks the format by that
// path too, so a link's own name decides how its target is read.
void files_search_file(const ResolvedPath& file, std::string_view q, std::vector<std::string>& hits, std::stop_token stop) {
  // A link is searched as the file it names only when that file is inside
  // the project; a link out gives no content hit.
  const auto target = inside_target(file);
  if (!target) return;
  const auto facts = file_facts(*target);
  // Facts can fail, be absent, or describe something other than a regular file; each ends the
  // search without a hit. A file of exactly the cap's size is still read.
  if (!facts || !*facts || !(*facts)->regular || (*facts)->size > kSearchFileCap) return;
  const std::string path = project_relative_path(file);
  // The cap is passed again because the file can have grown since its size was taken.
  auto bytes = read_file_capped(*target, path, kSearchFileCap);
  if (!bytes) return;
  const Format* format = format_for_path(path);
  if (!format) {
    // With no known format the bytes are searched as plain text only when they are valid UTF-8,
    // which keeps most binary data out of the hits.
    if (utf8::is_valid(*bytes)) search_text(path, *bytes, q, hits);
    return;
  }
  auto content = format->read(*bytes, stop);
  if (!content) return;
  if (const auto* t = std::get_if<TextContent>(&*content)) {
    search_text(path, t->text, q, hits);
  } else if (const auto* w = std::get_if<Workbook>(&*content)) {
    for (const auto& sheet : w->sheets) {
      for (const auto& [key, cell] : sheet.cells) {
        const std::string text = cell_value_to_text(cell.value, cell.format);
        if (contains_query(text, q)) push_search_hit(path, hits, sheet.name + "!" + cell_name(key.first, key.second), text);
      }
      // Added whether or not a cell matched, so that no hit in a partly read sheet is not taken to
      // mean the text is absent.
      if (sheet.rows_not_read) {
        push_search_hit(path, hits, sheet.name,
                        "its last " + std::to_string(sheet.rows_not_read) +
                            " rows not searched (a large sheet; a program reads all of it)");
      }
    }
  } else if (const auto* d = std::get_if<Document>(&*content)) {
    std::size_t n = 0;
    for (const auto& block : d->blocks) {
      // Counts every block, matching or not, so the label gives the block's position in the
      // document, from 1.
      ++n;
      const std::string text = block_markdown(block);
      if (contains_query(text, q)) push_search_hit(path, hits, "block " + std::to_string(n), text);
    }
  }
}

void files_search_walk(const ResolvedPath& start, std::string_view q, std::vector<std::string>& hits,
                       std::stop_token stop) {
  // A start that is a file is searched for content only; its name gives no hit. When the facts
  // cannot be had, the folder read below finds nothing to visit or lists what it can.
  const auto facts = file_facts(start);
  if (facts && *facts && !(*facts)->folder) {
    files_search_file(start, q, hits, stop);
    return;
  }
  for (const auto& e : read_entries(start)) {
    if (stop.stop_requested() || hits.size() > kHitLimit) return;
    if (walk_skips(e.name)) continue;
    const ResolvedPath at = child(start, e.name);
    const std::string path = project_relative_path(at);
    // Pushed without push_search_hit because the limit was tested just above for this entry, so
    // the list still ends at most one over.
    if (contains_query(e.name, q)) hits.push_back(path + (e.folder ? "/: folder name" : ": file name"));
    if (e.folder) {
      files_search_walk(at, q, hits, stop);
    } else {
      files_search_file(at, q, hits, stop);
    }
  }
}

}  // namespace qiv::files
