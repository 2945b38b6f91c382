// What this host does with its agents on other computers (places): each
// question to a place is one resource operation that the project's held chat
// there runs (`chat_resource`), within the link's limits.
//
//   agent_move   {project, agent, place?}: to the place, from one place to
//                another (home first), or home without a place; answers
//                {agent, place, session}. A second move of the same agent
//                while one runs is refused ("`<agent>` is being moved; try
//                again when it has arrived").
//   agents       {all: true}: the local rows, then one row per live placed
//                agent refreshed from its place (3 s for each question, all
//                asked at once), newest first.
//   agent_end, agent_folder: on the place when the agent is placed there.
//
//   auto moved = agent_move_call(host, {{"project", "p-1"}, {"agent", "Writer"}, {"place", "lab"}}, stop);
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/ui/host/call_result.hpp"
#include "qiv/ui/host/held_chat.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/places/placed/placed_record.hpp"
#include "qiv/ui/places/places_call.hpp"
#include "qiv/ui/resources/agent_folder.hpp"

namespace qiv::ui {

class Host;

// One resource operation on the project of the held chat there; the place's
// answer as it is.
[[nodiscard]] std::expected<Json, UiError> placed_chat_resource(const PlacesCall& call, const HeldChat& held,
                                                                std::string_view kind, Json input,
                                                                std::stop_token stop);
// The agents of the held chat's project there, in its order.
[[nodiscard]] std::expected<std::vector<orchestrate::AgentRecord>, UiError> placed_remote_agents(
    const PlacesCall& call, const HeldChat& held, std::stop_token stop);
// The agent's folder there, asked (NotGiven) or changed.
[[nodiscard]] std::expected<PlacedFolder, UiError> placed_remote_folder(const PlacesCall& call, const HeldChat& held,
                                                                        std::string_view agent,
                                                                        const FolderInput& path,
                                                                        std::stop_token stop);

// The agent of that name in a project here, in any state.
[[nodiscard]] std::expected<orchestrate::AgentRecord, UiError> project_agent_find(const PlacesCall& call,
                                                                                  std::string_view project,
                                                                                  std::string_view agent);
// Ends it here unless it already is.
[[nodiscard]] std::expected<void, UiError> project_agent_terminate(const PlacesCall& call, std::string_view project,
                                                                   std::string_view agent, std::stop_token stop);

// Whether a place's answer to `chat_models` (or `chat_worker_offers`, for a
// model beginning with "agent:") offers the model as usable; an answer that
// is not an array offers every model.
bool place_offers_model(std::string_view model, const Json& answer);

// Moves the agent of a project here to the place; answers the held chat's
// session.
[[nodiscard]] std::expected<std::string, UiError> place_agent(const PlacesCall& call, const std::string& project,
                                                                  const std::string& agent, const std::string& place,
                                                                  std::stop_token stop);
// Makes the placed agent live here again, ends it there and forgets the
// record, the record last.
[[nodiscard]] std::expected<void, UiError> placed_agent_bring_home(const PlacesCall& call, const std::string& project,
                                                                   const Placed& placed, std::stop_token stop);

[[nodiscard]] CallResult agent_move_call(const PlacesCall& call, const Json& params, std::stop_token stop);

// One answer per record, in their order: refreshed, unchanged, or none when
// the record went or moved meanwhile.
std::vector<std::optional<Placed>> refresh_placed_agents(const PlacesCall& call, const std::vector<Placed>& records,
                                                         std::stop_token stop);
// Appends the rows of the live placed agents of projects here.
void append_placed_rows(const PlacesCall& call, std::vector<Json>& rows, std::stop_token stop);

// None when the agent is not placed: the caller ends or changes it here.
std::optional<CallResult> placed_agent_end(const PlacesCall& call, const std::string& project,
                                           const std::string& agent, std::stop_token stop);
std::optional<CallResult> placed_agent_folder(const PlacesCall& call, const std::string& project,
                                              const std::string& agent, const FolderInput& path,
                                              std::stop_token stop);

}  // namespace qiv::ui
