/*
 * Turns the JSON results of the files tools into readable text, and sums up a file's content in a
 * few words. files_result_render picks the form by action name and takes fields out through
 * helpers that answer empty or false when a field is missing or has another type, so a malformed
 * result still renders. files_result_presenter hands that function on as part of a turn handler.
 */
#include <algorithm>
#include <memory>
#include <utility>

#include "qiv/core/text.hpp"
#include "qiv/files/cell_text.hpp"
#include "qiv/files/tool.hpp"
#include "qiv/runtime/harness/turn_handlers.hpp"

namespace qiv::files {

namespace {

std::string text_field(const Json& result, std::string_view key) {
  if (!result.is_object()) return {};
  auto it = result.find(std::string(key));
  return it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json& list_field(const Json& result, std::string_view key) {
  // The static empty array lets a reference be returned in the missing case too; otherwise it
  // points into result, which has to outlive the loop over it.
  static const Json empty = Json::array();
  if (!result.is_object()) return empty;
  auto it = result.find(std::string(key));
  return it != result.end() && it->is_array() ? *it : empty;
}

bool more_field(const Json& result) {
  if (!result.is_object()) return false;
  auto it = result.find("more");
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<runtime::RenderedResult> files_result_render(std::string_view action, const Json& result) {
  if (action == "files.read") {
    return runtime::RenderedResult{text_field(result, "text") + "\nversion " + text_field(result, "version"),
                                   {text_field(result, "path")}};
  }
  if (action == "files.write" || action == "files.edit") {
    return runtime::RenderedResult{
        text_field(result, "summary") + " (version " + text_field(result, "version") + ")", {text_field(result, "path")}};
  }
  if (action == "files.list") {
    std::string text;
    for (const auto& entry : list_field(result, "entries")) {
      if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
      if (!text.empty()) text += '\n';
      text += entry["path"].get<std::string>();
    }
    return runtime::RenderedResult{text.empty() ? "(empty folder)" : text, {}};
  }
  if (action == "files.search") {
    std::string text;
    // A hit may be an empty string, so a flag and not text.empty() tells whether something was
    // found and where a line feed goes.
    bool any = false;
    for (const auto& hit : list_field(result, "hits")) {
      if (!hit.is_string()) continue;
      if (any) text += '\n';
      text += hit.get<std::string>();
      any = true;
    }
    if (!any) text = "nothing contains \"" + text_field(result, "query") + "\"";
    if (more_field(result)) text += "\n[more matches: narrow the query or the folder]";
    return runtime::RenderedResult{std::move(text), {}};
  }
  // An action outside these five is left without a rendering.
  return std::nullopt;
}

std::shared_ptr<const runtime::harness::TurnHandler> files_result_presenter() {
  return runtime::harness::turn_handler_of(&files_result_render, &runtime::RenderedResult::read);
}

std::string content_summary(const FileContent& content) {
  if (const auto* t = std::get_if<TextContent>(&content)) {
    std::size_t lines = static_cast<std::size_t>(std::count(t->text.begin(), t->text.end(), '\n'));
    // A last line without a line feed counts too: "a\nb" and "a\nb\n" are both 2 lines, and an
    // empty text is 0 lines.
    if (!t->text.empty() && t->text.back() != '\n') ++lines;
    return std::to_string(lines) + (lines == 1 ? " line" : " lines");
  }
  if (const auto* w = std::get_if<Workbook>(&content)) {
    std::string out;
    for (const auto& sheet : w->sheets) {
      if (!out.empty()) out += ", ";
      out += sheet.name + " " + sheet_used_range(sheet);
    }
    return out;
  }
  if (const auto* d = std::get_if<Document>(&content)) {
    std::size_t n = 0;
    for (const auto& b : d->blocks) {
      // Adds 1 for each block but a blank paragraph; a blank block of another kind still counts.
      n += !(std::holds_alternative<block_kind::Paragraph>(b.kind) && trim_unicode_whitespace(b.text).empty());
    }
    return std::to_string(n) + (n == 1 ? " block" : " blocks");
  }
  return std::get<ImageContent>(content).media_type;
}

}  // namespace qiv::files
