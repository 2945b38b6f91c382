/*
 * Builds the approval text for one request by matching its action name and turning the JSON input
 * into a heading plus indented lines. Saves, edits and code first collect their content as a list
 * of lines, which append_preview limits in number and width. Process starts show one shortened
 * command line, while a program's command is listed in full. An action with no rule here, or an
 * edit whose input can't be parsed, falls through to builtin_activity_line and finally to the
 * request's preview.
 */
#include "qiv/interact/interaction/action_labels.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/files/edits.hpp"
#include "qiv/interact/interaction/activity.hpp"
#include "qiv/interact/interaction/schedule_wording.hpp"
#include "qiv/interact/interaction/shared_pieces.hpp"

namespace qiv::interact {

namespace {

// The fallback covers a missing member and one that isn't a string. An empty string counts as a
// value and is returned as it is.
std::string string_or(const Json& input, std::string_view key, std::string fallback) {
  const Json* value = input_member(input, key);
  return value && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

bool is_blank(std::string_view line) { return trim_unicode_whitespace(line).empty(); }

std::vector<std::string> non_blank_lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto& line : lines(text)) {
    if (!is_blank(line)) out.push_back(std::move(line));
  }
  return out;
}

// The first `shown` lines, each on its own indented line and cut to 160
// characters; then how many more there are, ending with `more_word`.
void append_preview(std::string& out, const std::vector<std::string>& preview, std::size_t shown,
                    std::string_view more_word, bool keep_indent) {
  for (std::size_t i = 0; i < preview.size() && i < shown; ++i) {
    const std::string& line = preview[i];
    out += "\n  ";
    // clip_line drops leading white space, so the indent is copied from the raw line first and
    // doesn't count towards the 160 characters. With "  1 | 2" the two spaces are appended here
    // and "1 | 2" below.
    if (keep_indent) {
      const std::string_view trimmed = trim_unicode_whitespace(line);
      // trimmed is a view into line, which makes the pointer difference the length of the indent.
      // For a blank line that difference isn't relied on and the whole line is taken.
      out.append(line, 0, trimmed.empty() ? line.size() : static_cast<std::size_t>(trimmed.data() - line.data()));
    }
    out += clip_line(line, 160);
  }
  // more_word brings its own leading space: seven lines with six shown end in "… 1 more".
  if (preview.size() > shown) {
    out += "\n  \u2026 " + std::to_string(preview.size() - shown);
    out += more_word;
  }
}

// Uses the first of text, rows and sheets that has the right type, so a text that isn't a string
// still lets rows be used. A sheet is summed up by its name and row count, with 0 where its rows
// aren't an array.
std::vector<std::string> write_preview(const Json& input) {
  if (const Json* text = input_member(input, "text"); text && text->is_string()) {
    return non_blank_lines(text->get_ref<const std::string&>());
  }
  std::vector<std::string> out;
  if (const Json* rows = input_member(input, "rows"); rows && rows->is_array()) {
    for (const auto& row : *rows) out.push_back(row_text(row));
    return out;
  }
  if (const Json* sheets = input_member(input, "sheets"); sheets && sheets->is_array()) {
    for (const auto& sheet : *sheets) {
      const std::string name = string_or(sheet, "name", "?");
      const Json* rows = input_member(sheet, "rows");
      const std::size_t n = rows && rows->is_array() ? rows->size() : 0;
      out.push_back("sheet " + name + " (" + std::to_string(n) + " rows)");
    }
  }
  return out;
}

void append_rows(std::vector<std::string>& out, const files::Rows& rows) {
  std::size_t cells = 0;
  for (const auto& row : rows) cells += row.size();
  // Cells are counted over all rows together. A change of fewer than two cells keeps just its
  // description line, while a single row of two cells is listed.
  if (cells < 2) return;
  for (const auto& row : rows) out.push_back("  " + row_text(Json(row)));
}

void append_text_lines(std::vector<std::string>& out, const std::string& text) {
  const auto shown = non_blank_lines(text);
  // One line of up to 60 characters adds nothing below the description, which already carries it
  // ("block 4: short"). The length is that of the whole text, in characters rather than bytes, so
  // one line of 61 is listed.
  if (shown.size() <= 1 && utf8::char_count(text) < 61) return;
  for (const auto& line : shown) out.push_back("  " + line);
}

// Returns nothing when edits is missing or can't be parsed; the caller then uses the activity line
// instead.
std::optional<std::string> edit_label(const Json& input, const std::string& path) {
  const Json* edits_value = input_member(input, "edits");
  if (!edits_value) return std::nullopt;
  auto edits = files::edits_from_input(*edits_value);
  if (!edits) return std::nullopt;
  std::vector<std::string> described;
  for (const auto& edit : *edits) {
    described.push_back(files::edit_describe(edit));
    if (const auto* cells = std::get_if<files::edit::SetCells>(&edit)) append_rows(described, cells->rows);
    if (const auto* sheet = std::get_if<files::edit::AddSheet>(&edit)) append_rows(described, sheet->rows);
    if (const auto* block = std::get_if<files::edit::ReplaceBlock>(&edit)) append_text_lines(described, block->text);
    if (const auto* after = std::get_if<files::edit::InsertAfter>(&edit)) append_text_lines(described, after->text);
  }
  std::string out = "Change " + path + ":";
  // The limit of 12 counts description lines and their indented details alike, so one large edit
  // can use it up. Keeping the indent is what sets the details apart from the descriptions.
  append_preview(out, described, 12, " more", true);
  return out;
}

std::string code_label(const Json& input) {
  const Json* code = input_member(input, "code");
  const auto code_lines =
      code && code->is_string() ? non_blank_lines(code->get_ref<const std::string&>()) : std::vector<std::string>{};
  // A known runtime comes with its own trailing space and an unknown one is empty, so "Python "
  // gives "Run this Python program" and "" gives "Run this program".
  const std::string runtime = runtime_word(input);
  std::string out;
  if (auto purpose = purpose_text(input)) {
    out = *purpose + "\nWith a " + runtime + "program in the project folder (it can change files there; no network):";
  } else {
    out = "Run this " + runtime + "program in the project folder (it can change files there; no network):";
  }
  append_preview(out, code_lines, 6, " more lines", false);
  return out;
}

std::string process_label(const Json& input) {
  const auto folder = folder_text(input);
  std::string out = "Keep this running in " + (folder ? *folder + " in the project" : std::string("the project folder"));
  if (const std::string open = text_of(input, "open"); !open.empty()) {
    out += ", then open " + clip_line(open, 80) + " in the browser";
  }
  // one_line joins a command of several lines before the cut: "make\nserve" reads "make serve".
  out += ". Not contained: it runs as you.\n  " + clip_line(one_line(text_of(input, "command")), 200);
  return out;
}

std::string program_label(const Json& input) {
  std::string out = "Run this in the project folder. Not contained: it runs as you.\n";
  // The command isn't clipped, and its blank lines and indents stay, so the person sees all of
  // what they approve. An empty command has no lines and leaves the heading with its line break.
  const auto command_lines = lines(string_or(input, "command", ""));
  for (std::size_t i = 0; i < command_lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += "  " + command_lines[i];
  }
  return out;
}

}  // namespace

std::string action_approval_label(const Labels& labels, const runtime::ApprovalRequest& request) {
  if (auto label = labels.approval_label(request)) return *label;
  const Json& input = request.input;
  const std::string& action = request.action;
  const std::string path = string_or(input, "path", "a file");
  if (action == "files.write") {
    std::string out = "Save " + path + " in the project folder. A file with that name is replaced.";
    append_preview(out, write_preview(input), 6, " more", false);
    return out;
  }
  if (action == "files.edit") {
    // The one branch that can fall out of this chain: without a usable edit list, control goes on
    // to the activity line, such as "Editing a.md".
    if (auto label = edit_label(input, path)) return *label;
  } else if (action == "code.run") {
    return code_label(input);
  } else if (action == "process.start") {
    return process_label(input);
  } else if (action == "program.run") {
    return program_label(input);
  } else if (action == "agents.schedule") {
    return schedule_change_label(input, nullptr);
  } else if (action == "image.generate") {
    return "Generate an image\n  Prompt: " + clip_line(string_or(input, "prompt", ""), 240);
  }
  // Has to come after the rules above, because builtin_activity_line also knows files.write,
  // code.run and process.start and would answer with a line that leaves out the preview.
  if (auto line = builtin_activity_line(action, input)) return *line;
  return request.preview;
}

}  // namespace qiv::interact
