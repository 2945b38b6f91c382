// What a call reads of the host through its context
// (qiv/ui/host/call_context.hpp), most of it through a chat's call
// (chat_call.hpp): the current chat's summary and project,
// the projects of this runtime's own, the running work and computer use's
// hazard.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/host/chat_call.hpp"

namespace qiv::ui {

struct CallContext;

// The current chat's summary with `running` and `location` added.
Json chat_resource_scope(const ChatCall& call);
// The current chat's project, as its snapshot holds it, or NotFound "no
// project".
[[nodiscard]] std::expected<Project, UiError> chat_project(const ChatCall& call);
// "there is no project `<id>` here", Refused: every call that names a
// project this runtime does not hold as its own answers it.
[[nodiscard]] std::string no_project_here_sentence(std::string_view id);
[[nodiscard]] UiError no_project_here(std::string_view id);
// A project of this runtime's own: no_project_here for one that is not
// stored or sits under a parent; the store's error as it is.
[[nodiscard]] std::expected<Project, UiError> local_project(const ChatCall& call, std::string_view id);
// The running views of every chat whose turn runs: the current chat, the
// open chats, the kept chats, then the held chats.
Json working_list(const ChatCall& call);
// Publishes the working list.
void publish_working(const ChatCall& call);
// null without computer use or without a hazard; {"error": text} when
// the safety state cannot be loaded; the HazardStatus otherwise.
Json computer_hazard_view(const CallContext& call);

}  // namespace qiv::ui
