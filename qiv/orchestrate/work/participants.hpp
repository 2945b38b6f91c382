// Who takes part in a conversation: the owners of the tasks that report into
// it and of every task below those, however deep, read from the project's
// stored task records (not the orchestrator's memory).
//
//   auto found = conversation_participants(store, project_id, {session_id});
//   // found->at(session_id) == {"a", "b"} (byte order, no repeats); no entry: none
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/assignment.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

using Participants = std::map<std::string, std::vector<std::string>, std::less<>>;

// The participants of each given conversation into which some task reports.
// Fails on a store or record error, on a task of another project or without
// id or owner ("invalid participant assignment"), and on two tasks with one
// id ("duplicate participant assignment"); nothing partial is answered.
[[nodiscard]] std::expected<Participants, OrchError> conversation_participants(
    store::Store& store, std::string_view project_id, const std::set<std::string, std::less<>>& conversations);

}  // namespace qiv::orchestrate
