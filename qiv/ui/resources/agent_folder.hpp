// The folder an agent works in: the folder of its working project (the
// agent record's `scope`), the project's own when the person chose one, else
// the default one the store gives it. The resource operation `agent_folder`
// {agent, path?} and the workspace method `agent_folder` {project, agent,
// path?} read it and change it, answering {folder, own_folder}.
//
// `path`: a text that is an absolute path (beginning with "/") sets the
// folder; null resets it to the project's default; absent only reports for
// the resource operation and resets for the method; anything else is
// refused ("give the folder's full path, starting with /", "the folder is a
// path, or null for the project's").
//
//   FolderInput input = QIV_TRY(agent_folder_input(Params(cx.input).find("path"), false));
//   CallResult answer = host_agent_folder(host, {{"project", id}, {"agent", "writer"}, {"path", "/work"}}, stop);
#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "qiv/core/json.hpp"
#include "qiv/ui/host/call_result.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {

namespace folder_input {
struct NotGiven {};
struct Reset {};
struct Set {
  std::string path;
};
}  // namespace folder_input

struct FolderInput : std::variant<folder_input::NotGiven, folder_input::Reset, folder_input::Set> {
  using variant::variant;
};

// The input's `path` (none when absent) read as a folder change.
[[nodiscard]] std::expected<FolderInput, UiError> agent_folder_input(const Json* path, bool reset_when_absent);

// The input's `thread`: none when absent or null, the id for a text of 1 to
// 128 bytes, else "a conversation is named by its id".
[[nodiscard]] std::expected<std::optional<std::string>, UiError> thread_id_input(const Json& input);

// The resource operation on a project resource.
[[nodiscard]] CallResult run_agent_folder_arm(const ArmContext& arm, const ResourceContext& cx);

// The workspace method.
[[nodiscard]] CallResult host_agent_folder(const CallContext& call, const Json& params, std::stop_token stop);

}  // namespace qiv::ui
