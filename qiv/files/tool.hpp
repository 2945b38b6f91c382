// The files tool: the five actions through which agents list, read, search,
// write and edit the files of their project, and what the engine's builder
// registers for it (the adapter, the presenter of its results, the classifier
// of produced files).
//
//   engine->try_register_adapter(std::make_shared<FilesTool>());
//   engine->add_view_resolver(std::make_shared<FileKindResolver>());
//   turn.prompts.distill.handlers.push_back(files_result_presenter());
//
// Every FileError becomes the tool error "tool error: <its text>"; an action
// that is none of the five "unknown action: <name>"; a call without a project
// folder "tool error: this project has no folder" (checked first). Writes
// and edits report the touched path ["write", path] and store the file's new
// bytes (and, when they differ, its bytes from before) as artifacts.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/files/library.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/runtime/harness/evidence.hpp"

namespace qiv::files {

// files.list, files.read, files.search, files.write, files.edit: they never
// change, so every call hands out the same list.
runtime::DescriptorList files_tool_descriptor_list();
// The rows schema; "description" after "items" when the text is not empty.
Json rows_schema(std::string_view description);
// {"anyOf": [the eleven edit operation objects]}.
Json edit_items_schema();

[[nodiscard]] runtime::ToolResult files_tool_call(std::string_view action, const Json& input,
                                    const std::optional<std::filesystem::path>& workspace, std::stop_token stop = {});

class FilesTool final : public runtime::ToolAdapter {
 public:
  std::string namespace_name() const override { return "files"; }
  std::vector<runtime::ActionDescriptor> descriptors() const override { return *files_tool_descriptor_list(); }
  runtime::DescriptorList descriptor_list() const override { return files_tool_descriptor_list(); }
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                           const runtime::CallContext& context) const override {
    return files_tool_call(action, input, context.workspace, context.stop);
  }
};

// The text a model reads of a files answer, and the file it concerned.
std::optional<runtime::RenderedResult> files_result_render(std::string_view action, const Json& result);

// The files presenter among a turn's result presenters: the rendering's text
// for the model, its paths as the identifiers of what the call concerned.
std::shared_ptr<const runtime::harness::TurnHandler> files_result_presenter();

// Names the view of a produced file by its path: the kind word, "image" for
// a picture, none for plain text.
class FileKindResolver final : public runtime::FileViewResolver {
 public:
  std::optional<std::string> view_kind(std::string_view name, std::string_view) const override {
    return kind_word_of_path(name);
  }
};

// "12 lines", "Sheet1 A1, Data A1:D20", "4 blocks", "image/png".
std::string content_summary(const FileContent& content);

// The output of a write or an edit: {"path", "kind", "version", "summary"},
// the touched path, the file as it is now and (when given and different)
// as it was.
runtime::ToolOutput file_change_output(const std::filesystem::path& root, const OpenedFile& file,
                                       std::string summary, std::optional<std::string> before);
// The file's bytes before a change, within the read cap; none when it cannot
// be resolved or read.
std::optional<std::string> previous_file_bytes(const std::filesystem::path& root, std::string_view path);
[[nodiscard]] FileResult<FileContent> new_file_from_edits(std::string_view path, const std::vector<Edit>& edits);
// The values the formula cells written by the edits show after a sheet edit:
// "Sheet1!B10 = 44" lines joined with ", ", at most 20; none when there is none.
std::optional<std::string> edited_formula_values(const FileContent& content, const std::vector<Edit>& edits);

}  // namespace qiv::files
